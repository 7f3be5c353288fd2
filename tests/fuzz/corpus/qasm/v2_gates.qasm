OPENQASM 2.0;
include "qelib1.inc";
qreg q[3];
qreg r[2];
creg c[3];
gate g(a, b) x, y { u3(a, b, sin(a) + cos(b)) x; cu1(exp(a) - ln(2)) x, y; }
g(pi/4, sqrt(2)^2) q[0], q[1];
cx q[0], r;
u2(0, pi) q;
barrier q;
measure q -> c;
if (c == 5) cswap q[0], q[1], q[2];
opaque magic a;
