// Grover search over three qubits for the marked state |101>, two iterations.
OPENQASM 2.0;
include "qelib1.inc";
qreg q[3];
creg c[3];

h q;

// Iteration 1 - oracle: phase flip on |101> (q[1] must be 0).
x q[1];
h q[2];
ccx q[0], q[1], q[2];
h q[2];
x q[1];
// Diffusion about the mean.
h q;
x q;
h q[2];
ccx q[0], q[1], q[2];
h q[2];
x q;
h q;

// Iteration 2.
x q[1];
h q[2];
ccx q[0], q[1], q[2];
h q[2];
x q[1];
h q;
x q;
h q[2];
ccx q[0], q[1], q[2];
h q[2];
x q;
h q;

measure q -> c;
