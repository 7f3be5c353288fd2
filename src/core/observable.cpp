/*
 * Builds weighted sums of Pauli strings and derives new ones from them. The two factories check
 * letters, widths, qubit indices and weights, and turn sparse entries into full labels with qubit
 * 0 rightmost. Each arithmetic method is const and returns a new Observable built from a copy of
 * the terms. Every failure throws a UserError that names the term by index and label and shows
 * weights through weight_text.
 */
#include "core/observable.hpp"

#include <charconv>
#include <cmath>
#include <unordered_map>

#include "core/errors.hpp"
#include "core/text_forms.hpp"

namespace lumo::core {

namespace {

bool finite(C64 w) { return std::isfinite(w.re) && std::isfinite(w.im); }

// std::to_chars with no format writes the shortest text that reads back as the same double, and 64
// bytes hold any double.
std::string real_text(double x) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, x);
    return std::string(buf, r.ptr);
}

std::string term_name(std::size_t index, std::string_view label) {
    return "Observable term " + std::to_string(index) + " " + quote_str(label);
}

bool pauli_letter(char c) { return c == 'I' || c == 'X' || c == 'Y' || c == 'Z'; }

void check_letters(std::size_t index, std::string_view label, std::string_view letters) {
    for (const char c : letters) {
        if (!pauli_letter(c)) {
            throw UserError(term_name(index, label) + ": letter " + quote_str(std::string(1, c)) +
                            " is not one of I, X, Y, Z");
        }
    }
}

void check_weight(std::size_t index, std::string_view label, C64 w) {
    if (!finite(w)) throw UserError(term_name(index, label) + ": weight " + weight_text(w) + " is not finite");
}

}  // namespace

std::string weight_text(C64 w) {
    // Only an imaginary part of exactly +0 prints the real part alone. A -0 part keeps the
    // parenthesised form so its sign survives, e.g. {1.5, -0.0} gives "(1.5-0j)".
    if (w.im == 0.0 && !std::signbit(w.im)) return real_text(w.re);
    std::string out = "(";
    out += real_text(w.re);
    // A negative or NaN part brings its own text, so '+' goes only before a non-negative one, e.g.
    // {0.5, 2} gives "(0.5+2j)".
    if (!std::signbit(w.im) && !std::isnan(w.im)) out += '+';
    out += real_text(w.im);
    out += "j)";
    return out;
}

Observable Observable::from_list(const std::vector<ListEntry>& terms, std::optional<std::size_t> num_qubits) {
    if (!num_qubits && terms.empty()) {
        throw UserError("Observable.from_list: an empty list needs num_qubits");
    }
    // Without num_qubits the first label sets the width, and every later label must match it.
    const std::size_t n = num_qubits ? *num_qubits : terms.front().first.size();
    std::vector<PauliTerm> out;
    out.reserve(terms.size());
    for (std::size_t i = 0; i < terms.size(); ++i) {
        const auto& [label, w] = terms[i];
        // Letters are checked before the length, so a label with both faults reports the bad
        // letter.
        check_letters(i, label, label);
        if (label.size() != n) {
            throw UserError(term_name(i, label) + ": " + std::to_string(label.size()) + " letters for " +
                            std::to_string(n) + " qubits");
        }
        check_weight(i, label, w);
        out.push_back({label, w});
    }
    return Observable(n, std::move(out));
}

Observable Observable::from_sparse_list(const std::vector<SparseEntry>& terms, std::size_t num_qubits) {
    std::vector<PauliTerm> out;
    out.reserve(terms.size());
    for (std::size_t i = 0; i < terms.size(); ++i) {
        const auto& [letters, qubits, w] = terms[i];
        check_letters(i, letters, letters);
        if (letters.size() != qubits.size()) {
            throw UserError(term_name(i, letters) + ": " + std::to_string(letters.size()) + " letters for " +
                            std::to_string(qubits.size()) + " qubits");
        }
        // Unlisted qubits stay I, and qubit q goes to position num_qubits - 1 - q. For example,
        // letters "XZ" on qubits {0, 2} with 3 qubits give "ZIX".
        std::string label(num_qubits, 'I');
        std::vector<bool> seen(num_qubits, false);
        for (std::size_t k = 0; k < qubits.size(); ++k) {
            const std::size_t q = qubits[k];
            if (q >= num_qubits) {
                throw UserError(term_name(i, letters) + ": qubit " + std::to_string(q) + " out of range for " +
                                std::to_string(num_qubits) + " qubits");
            }
            // seen is rebuilt for each term, so only repeats within one term are rejected.
            if (seen[q]) throw UserError(term_name(i, letters) + ": qubit " + std::to_string(q) + " repeated");
            seen[q] = true;
            label[num_qubits - 1 - q] = letters[k];
        }
        check_weight(i, letters, w);
        out.push_back({std::move(label), w});
    }
    return Observable(num_qubits, std::move(out));
}

bool Observable::is_real() const {
    for (const PauliTerm& t : terms_) {
        // -0.0 compares equal to 0.0, so a weight with a -0j part still counts as real.
        if (t.coeff.im != 0.0) return false;
    }
    return true;
}

Observable Observable::plus(const Observable& other) const {
    if (other.num_qubits_ != num_qubits_) {
        throw UserError("Observable: cannot combine observables on " + std::to_string(num_qubits_) + " and " +
                        std::to_string(other.num_qubits_) + " qubits");
    }
    std::vector<PauliTerm> out = terms_;
    out.insert(out.end(), other.terms_.begin(), other.terms_.end());
    return Observable(num_qubits_, std::move(out));
}

// Negating through scaled by a real -1 keeps real weights real.
Observable Observable::minus(const Observable& other) const { return plus(other.scaled({-1.0, 0.0})); }

Observable Observable::scaled(C64 s) const {
    if (!finite(s)) throw UserError("Observable: scalar " + weight_text(s) + " is not finite");
    std::vector<PauliTerm> out = terms_;
    for (std::size_t i = 0; i < out.size(); ++i) {
        // A real factor scales each part alone, so a real weight stays real (no -0j).
        const C64 w = s.im == 0.0 ? C64{s.re * out[i].coeff.re, s.re * out[i].coeff.im} : s * out[i].coeff;
        if (!finite(w)) {
            throw UserError(term_name(i, out[i].label) + ": weight " + weight_text(out[i].coeff) + " times " +
                            weight_text(s) + " is not finite");
        }
        out[i].coeff = w;
    }
    return Observable(num_qubits_, std::move(out));
}

Observable Observable::simplify() const {
    std::vector<PauliTerm> merged;
    std::unordered_map<std::string, std::size_t> where;
    for (const PauliTerm& t : terms_) {
        // emplace leaves the map unchanged for a repeated label, so it->second is the merged slot
        // of the label's first appearance in both cases.
        const auto [it, fresh] = where.emplace(t.label, merged.size());
        if (fresh) merged.push_back(t);
        else merged[it->second].coeff = merged[it->second].coeff + t.coeff;
        // The sum is checked after every addition, and the reported index is the term's position
        // in merged, not in terms_.
        if (!finite(merged[it->second].coeff)) {
            throw UserError(term_name(it->second, t.label) + ": merged weight is not finite");
        }
    }
    std::vector<PauliTerm> out;
    for (PauliTerm& t : merged) {
        // Terms whose weights cancel to zero are dropped. If all of them cancel, the result has no
        // terms but keeps num_qubits_.
        if (t.coeff.re != 0.0 || t.coeff.im != 0.0) out.push_back(std::move(t));
    }
    return Observable(num_qubits_, std::move(out));
}

}  // namespace lumo::core
