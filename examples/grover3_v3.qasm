// Grover search over three qubits for |101>, with the oracle and the
// diffusion as gate definitions and the two iterations as a loop-free repeat.
OPENQASM 3.0;
include "stdgates.inc";

// Phase flip on |101>: q1 must be 0, so it is inverted around the CCZ.
gate oracle a, b, c { x b; h c; ccx a, b, c; h c; x b; }
gate diffuse a, b, c { h a; h b; h c; x a; x b; x c; h c; ccx a, b, c; h c; x a; x b; x c; h a; h b; h c; }
gate grover_step a, b, c { oracle a, b, c; diffuse a, b, c; }

qubit[3] q;
bit[3] c;

h q;
grover_step q[0], q[1], q[2];
grover_step q[0], q[1], q[2];
c = measure q;
