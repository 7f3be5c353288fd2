// Repeat until success: flip the target through an ancilla coin toss,
// retrying until the ancilla reports heads (1). Ends with q[1] = |1>.
OPENQASM 3.0;
include "stdgates.inc";
qubit[2] q;
bit c;

while (c == 0) {
  reset q[0];
  reset q[1];
  h q[0];
  cx q[0], q[1];
  c = measure q[0];
}
// Return the ancilla to |0>; the target keeps the result.
x q[0];
