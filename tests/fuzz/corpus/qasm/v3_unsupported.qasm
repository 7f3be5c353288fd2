OPENQASM 3.0;
qubit q;
bit c;
box { x q; }
def f(qubit a) { h a; }
c = measure q;
