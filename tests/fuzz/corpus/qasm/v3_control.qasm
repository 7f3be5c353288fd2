OPENQASM 3.0;
include "stdgates.inc";
qubit[3] q;
bit[3] c;
gate bell a, b { h a; cx a, b; }
gate rot(theta) a { rz(theta / 2) a; ry(-theta * pi) a; }
bell q[0], q[1];
rot(0.25) q[2];
c[0] = measure q[0];
if (c == 1) { x q[1]; } else { z q[1]; }
while (c == 0) { h q[0]; c[0] = measure q[0]; }
for int i in [0:2] { t q[2]; }
switch (c) { case 1 { x q[0]; } default { y q[0]; } }
gphase(0.5);
reset q[2];
c = measure q;
