/*
 * Finds the tightest memory limit on this process and checks a state's size against it before
 * allocation. cgroup_limit_files turns the text of /proc/self/cgroup and /proc/self/mountinfo into
 * a list of cgroup limit files, the process's own cgroup first and then its ancestors.
 * system_memory_sources caches that list and reads physical memory, the soft rlimits and their
 * current usage. smallest_memory_limit reads each file and keeps the smallest room, with a message
 * naming where it came from. ensure_state_fits computes 2^log2_entries × entry_bytes, checking for
 * overflow, and throws StateTooLargeError when the result exceeds that room.
 */
#include "core/memory_limit.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <fstream>
#include <iterator>
#include <sstream>

namespace lumo::core {

namespace {

// A file that cannot be opened reads as empty text, which parse_size rejects and the line parsers
// skip, so a missing /proc entry means no limit.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) return {};
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Empty fields are kept: "a,,b" gives three pieces and empty text gives one empty piece, so
// callers check counts before indexing.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(sep, start);
        out.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return out;
        start = end + 1;
    }
}

// mountinfo writes blanks, tabs, newlines and backslashes in paths as \ooo.
std::string unescape_octal(std::string_view s) {
    // A backslash followed by exactly three octal digits becomes the byte they encode, so "\040"
    // becomes a blank; a backslash without three octal digits after it is copied unchanged.
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            int v = 0;
            bool ok = true;
            for (std::size_t k = 1; k <= 3; ++k) {
                if (s[i + k] < '0' || s[i + k] > '7') ok = false;
                else v = v * 8 + (s[i + k] - '0');
            }
            if (ok) {
                out.push_back(static_cast<char>(v));
                i += 3;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

// A cgroup hierarchy mount read from mountinfo: its root field and where it is mounted, both
// unescaped.
struct CgroupMount {
    std::string root;         // the cgroup path shown at the mount point
    std::string mount_point;
};

// The cgroup path relative to a mount's root, or "" when the mount does not
// show that cgroup's ancestry (then the mount point's own files apply).
std::string relative_to(const std::string& path, const std::string& root) {
    // At root "/" the whole path is kept, so "/user.slice/a" stays "/user.slice/a"; at root
    // "/user.slice" it becomes "/a". The prefix test needs a '/' right after the root, so "/ab" is
    // not read as lying under "/a".
    if (root == "/") return path == "/" ? "" : path;
    if (path == root) return "";
    if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/')
        return path.substr(root.size());
    return "";
}

void add_ancestry(std::vector<std::string>& files, const CgroupMount& mount, const std::string& cgroup_path,
                  const char* file) {
    // Walks from the process's own cgroup up to the mount point, cutting the last component each
    // time: rel "/a/b" yields files at mount/a/b, mount/a and mount, in that order.
    std::string rel = relative_to(cgroup_path, mount.root);
    while (true) {
        files.push_back(mount.mount_point + rel + "/" + file);
        if (rel.empty()) return;
        rel.erase(rel.rfind('/'));
    }
}

// Trailing newlines and blanks are trimmed first; anything that is not all decimal digits, such as
// "max" or an empty file, gives no value.
std::optional<std::size_t> parse_size(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    std::size_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

// A kB field of /proc/self/status ("VmSize:   123456 kB"), in bytes.
std::size_t status_field(const std::string& status, std::string_view name) {
    // Uses the first occurrence of the name. A missing field or an unparsable number gives 0, so
    // that usage counts as nothing used. Example: "VmSize:   123456 kB" gives 123456 × 1024 =
    // 126418944 bytes.
    const std::size_t at = status.find(name);
    if (at == std::string::npos) return 0;
    std::size_t i = at + name.size();
    while (i < status.size() && (status[i] == ' ' || status[i] == '\t')) ++i;
    std::size_t kb = 0;
    std::from_chars(status.data() + i, status.data() + status.size(), kb);
    return kb * 1024;
}

// A failed getrlimit and an RLIM_INFINITY soft limit both mean no limit.
std::optional<std::size_t> soft_rlimit(int resource) {
    rlimit r{};
    if (getrlimit(resource, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<std::size_t>(r.rlim_cur);
}

}  // namespace

std::size_t physical_memory_bytes() {
    // Computed once per process. The product saturates at SIZE_MAX instead of wrapping, and an
    // unknown size is also SIZE_MAX, so physical memory then never binds.
    static const std::size_t bytes = [] {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long page_size = sysconf(_SC_PAGE_SIZE);
        if (pages <= 0 || page_size <= 0) return std::size_t(-1);  // unknown: let the allocator decide
        const auto p = static_cast<std::size_t>(pages), s = static_cast<std::size_t>(page_size);
        return p > std::size_t(-1) / s ? std::size_t(-1) : p * s;
    }();
    return bytes;
}

std::vector<std::string> cgroup_limit_files(std::string_view proc_cgroup, std::string_view mountinfo) {
    std::optional<CgroupMount> v2, v1;
    // Only the first cgroup2 mount, and the first v1 cgroup mount whose super options include
    // "memory", are kept; later ones are ignored.
    for (std::string_view line : split(mountinfo, '\n')) {
        // id parent major:minor root mount-point options [optional...] - fstype source super-options
        const std::size_t dash = line.find(" - ");
        if (dash == std::string_view::npos) continue;
        const auto left = split(line.substr(0, dash), ' ');
        const auto right = split(line.substr(dash + 3), ' ');
        // After the " - " separator come fstype, source and super options, so right needs three
        // fields; left needs the root (field 3) and the mount point (field 4).
        if (left.size() < 5 || right.size() < 3) continue;
        const CgroupMount mount{unescape_octal(left[3]), unescape_octal(left[4])};
        if (right[0] == "cgroup2" && !v2) v2 = mount;
        if (right[0] == "cgroup" && !v1) {
            for (std::string_view opt : split(right[2], ','))
                if (opt == "memory") v1 = mount;
        }
    }
    std::vector<std::string> files;
    for (std::string_view line : split(proc_cgroup, '\n')) {
        // hierarchy-id:controllers:path
        const std::size_t a = line.find(':');
        const std::size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
        if (b == std::string_view::npos) continue;
        const std::string_view id = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1);
        const std::string path(line.substr(b + 1));
        if (path.empty() || path[0] != '/') continue;
        // "0::/path" is the cgroup v2 line; v1 lines name their controllers, and only those
        // listing memory add files.
        if (id == "0" && controllers.empty()) {
            if (v2) add_ancestry(files, *v2, path, "memory.max");
            continue;
        }
        for (std::string_view c : split(controllers, ','))
            if (c == "memory" && v1) add_ancestry(files, *v1, path, "memory.limit_in_bytes");
    }
    return files;
}

MemorySources system_memory_sources() {
    // The file list is found once per process, while the rlimits and usage below are read fresh on
    // every call.
    static const std::vector<std::string> files =
        cgroup_limit_files(read_file("/proc/self/cgroup"), read_file("/proc/self/mountinfo"));
    MemorySources s;
    s.physical_bytes = physical_memory_bytes();
    s.cgroup_files = files;
    s.address_space_limit = soft_rlimit(RLIMIT_AS);
    s.data_limit = soft_rlimit(RLIMIT_DATA);
    // /proc/self/status is read only when some rlimit is set, since the usage figures matter only
    // then.
    if (s.address_space_limit || s.data_limit) {
        const std::string status = read_file("/proc/self/status");
        s.address_space_used = status_field(status, "VmSize:");
        s.data_used = status_field(status, "VmData:");
    }
    return s;
}

MemoryLimit smallest_memory_limit(const MemorySources& sources) {
    // Every comparison below is strict, so on equal room the earlier source keeps the message:
    // physical memory, then the cgroup files in list order, then RLIMIT_AS, then RLIMIT_DATA.
    MemoryLimit best{sources.physical_bytes,
                     "this machine's " + std::to_string(sources.physical_bytes) + " bytes of memory"};
    for (const std::string& file : sources.cgroup_files) {
        const auto limit = parse_size(read_file(file));  // "max" and unreadable files give none
        if (limit && *limit < best.bytes)
            best = {*limit, "the cgroup memory limit of " + std::to_string(*limit) + " bytes (" + file + ")"};
    }
    const auto rlimit = [&](const std::optional<std::size_t>& limit, std::size_t used, const char* name) {
        if (!limit) return;
        // Room under an rlimit is the limit minus current use, floored at 0: an 8 GiB RLIMIT_AS
        // with 3 GiB of VmSize leaves 5 GiB.
        const std::size_t left = used < *limit ? *limit - used : 0;
        if (left < best.bytes) {
            best = {left, "the " + std::to_string(left) + " bytes left under the " + name + " of " +
                              std::to_string(*limit) + " bytes"};
        }
    };
    rlimit(sources.address_space_limit, sources.address_space_used, "address-space limit RLIMIT_AS");
    rlimit(sources.data_limit, sources.data_used, "data-segment limit RLIMIT_DATA");
    return best;
}

MemoryLimit usable_memory() { return smallest_memory_limit(system_memory_sources()); }

void ensure_state_fits(const char* what, std::size_t n_qubits, std::size_t log2_entries, std::size_t entry_bytes) {
    // Up to 1 MiB the limits are not read: a process that runs at all has
    // that much room, and small states are made often (per run, per test).
    if (log2_entries <= 16 && entry_bytes <= 16) return;
    ensure_state_fits(what, n_qubits, log2_entries, entry_bytes, usable_memory());
}

void ensure_state_fits(const char* what, std::size_t n_qubits, std::size_t log2_entries, std::size_t entry_bytes,
                       const MemoryLimit& limit) {
    // SIZE_MAX >> log2_entries is the largest entry size whose product still fits. For
    // log2_entries 60 that is 15, so 16-byte entries overflow while 8-byte ones fit. Shift counts
    // of 64 or more are caught first because such shifts are undefined.
    constexpr std::size_t bits = sizeof(std::size_t) * CHAR_BIT;
    // 2^log2_entries * entry_bytes must stay below 2^bits.
    const bool overflows = log2_entries >= bits || (entry_bytes != 0 && (std::size_t(-1) >> log2_entries) < entry_bytes);
    if (overflows) {
        throw StateTooLargeError(std::string(what) + " of " + std::to_string(n_qubits) +
                                     " qubits is too large: its size does not fit in 64-bit addressing",
                                 n_qubits);
    }
    // Past the overflow test the product is exact: 30 qubits of 16-byte amplitudes need 2^30 × 16
    // = 17179869184 bytes.
    const std::size_t need = (std::size_t{1} << log2_entries) * entry_bytes;
    if (need > limit.bytes) {
        throw StateTooLargeError(std::string(what) + " of " + std::to_string(n_qubits) + " qubits needs " +
                                     std::to_string(need) + " bytes, more than " + limit.description,
                                 n_qubits);
    }
}

}  // namespace lumo::core
