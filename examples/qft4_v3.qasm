// Quantum Fourier transform on four qubits, written with a parameterised
// controlled-phase ladder.
OPENQASM 3.0;
include "stdgates.inc";
qubit[4] q;
bit[4] c;

x q[0];
x q[2];
rz(pi/3) q[1];

// One column of the transform: a Hadamard, then phases from the lower qubits.
gate col3 a, b, c, d { h d; cp(pi/2) c, d; cp(pi/4) b, d; cp(pi/8) a, d; }
gate col2 a, b, c { h c; cp(pi/2) b, c; cp(pi/4) a, c; }
gate col1 a, b { h b; cp(pi/2) a, b; }

col3 q[0], q[1], q[2], q[3];
col2 q[0], q[1], q[2];
col1 q[0], q[1];
h q[0];
swap q[0], q[3];
swap q[1], q[2];

c = measure q;
