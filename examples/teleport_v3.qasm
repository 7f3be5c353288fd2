// Teleportation in OpenQASM 3.0 syntax: measurement assignment and block ifs.
OPENQASM 3.0;
include "stdgates.inc";
qubit[3] q;
bit m0;
bit m1;

u3(0.7, 0.3, -0.4) q[0];
h q[1];
cx q[1], q[2];
cx q[0], q[1];
h q[0];
m0 = measure q[0];
m1 = measure q[1];

if (m1 == 1) {
  x q[2];
}
if (m0 == 1) {
  z q[2];
} else {
  id q[2];
}
