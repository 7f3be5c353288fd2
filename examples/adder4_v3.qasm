// Ripple-carry adder on two 4-bit numbers (11 + 6 = 17) in OpenQASM 3.0 syntax.
OPENQASM 3.0;
include "stdgates.inc";

gate majority a, b, c { cx c, b; cx c, a; ccx a, b, c; }
gate unmaj a, b, c { ccx a, b, c; cx c, a; cx a, b; }

qubit cin;
qubit[4] a;
qubit[4] b;
qubit cout;
bit[5] ans;

x a[0];
x a[1];
x a[3];
x b[1];
x b[2];

majority cin, b[0], a[0];
majority a[0], b[1], a[1];
majority a[1], b[2], a[2];
majority a[2], b[3], a[3];
cx a[3], cout;
unmaj a[2], b[3], a[3];
unmaj a[1], b[2], a[2];
unmaj a[0], b[1], a[1];
unmaj cin, b[0], a[0];

ans[0] = measure b[0];
ans[1] = measure b[1];
ans[2] = measure b[2];
ans[3] = measure b[3];
ans[4] = measure cout;
