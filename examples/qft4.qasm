// Quantum Fourier transform on four qubits, applied to the basis state |0101>
// after a little phase kick so the result is not a uniform magnitude pattern.
OPENQASM 2.0;
include "qelib1.inc";
qreg q[4];
creg c[4];

x q[0];
x q[2];
rz(pi/3) q[1];

h q[3];
cu1(pi/2) q[2], q[3];
cu1(pi/4) q[1], q[3];
cu1(pi/8) q[0], q[3];
h q[2];
cu1(pi/2) q[1], q[2];
cu1(pi/4) q[0], q[2];
h q[1];
cu1(pi/2) q[0], q[1];
h q[0];
swap q[0], q[3];
swap q[1], q[2];

measure q -> c;
