"""Cost of an exact gradient against one forward run with the same observable.

    python bench/python/gradient_cost.py [--qubits N] [--layers L] [--repeat R] [--precision f64|f32]
                                         [--fusion auto|off]

A hardware-efficient circuit (per layer: ry and rz on every qubit, then a cx
ladder; default 20 qubits x 10 layers = 400 parameters) and the transverse-field
Ising energy (-sum Z_i Z_{i+1} - sum X_i). Times, best of R rounds in which the three
calls take turns:
  - forward: run(circuit, shots=0, observables=[H], parameters=p), gate by gate
    (fusion=False) and with the default fusion;
  - gradient: gradient(circuit, H, p), value and all derivatives (fused as the run is by
    default; --fusion off compares gradient(..., fusion=False)).
Prints them, the gradient's ratio to each forward run, and the parameter-shift rule's cost (two forward runs
per parameter) as a multiple of the gradient's. The gradient's value is checked
against the forward run with the same fusion, bit for bit.
"""

import argparse
import math
import random
import time

from morva_sim import Circuit, Observable, Parameter, gradient, run


def build(n, layers):
    c = Circuit(n)
    for layer in range(layers):
        for q in range(n):
            c.ry(Parameter(f"y{layer:02d}_{q:02d}"), q)
            c.rz(Parameter(f"z{layer:02d}_{q:02d}"), q)
        for q in range(n - 1):
            c.cx(q, q + 1)
    return c


def ising(n):
    terms = [("ZZ", [q, q + 1], -1.0) for q in range(n - 1)] + [("X", [q], -1.0) for q in range(n)]
    return Observable.from_sparse_list(terms, n)


def best(fns, repeat):
    """Best time and last result of each function; the functions take turns, so that a
    slower phase of a shared machine falls on all of them alike."""
    times = [[] for _ in fns]
    outs = [None] * len(fns)
    for _ in range(repeat):
        for k, fn in enumerate(fns):
            start = time.perf_counter()
            outs[k] = fn()
            times[k].append(time.perf_counter() - start)
    return [(min(t), out) for t, out in zip(times, outs)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qubits", type=int, default=20)
    ap.add_argument("--layers", type=int, default=10)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--precision", default="f64")
    ap.add_argument("--fusion", choices=["auto", "off"], default="auto")
    args = ap.parse_args()
    c = build(args.qubits, args.layers)
    h = ising(args.qubits)
    rng = random.Random(1)
    values = {p.name: rng.uniform(-math.pi, math.pi) for p in c.parameters}
    n_params = len(values)
    fusion = "auto" if args.fusion == "auto" else False
    (t_run, result), (t_fused, fused), (t_grad, (value, grads)) = best([
        lambda: run(c, shots=0, precision=args.precision, observables=[h], parameters=values, fusion=False),
        lambda: run(c, shots=0, precision=args.precision, observables=[h], parameters=values),
        lambda: gradient(c, h, values, precision=args.precision, fusion=fusion),
    ], args.repeat)
    # The gradient fuses as the run does: its value is that run's, bit for bit.
    same = (fused if fusion else result).expectation_values()[0]
    assert value == same, (value, same)
    assert len(grads) == n_params
    print(f"{args.qubits} qubits, {n_params} parameters, {args.precision}, gradient fusion {args.fusion}, "
          f"best of {args.repeat}")
    print(f"forward run     {t_run * 1e3:10.1f} ms   (fusion=False)")
    print(f"forward run     {t_fused * 1e3:10.1f} ms   (default fusion)")
    print(f"gradient        {t_grad * 1e3:10.1f} ms   = {t_grad / t_run:.2f} forward runs "
          f"({t_grad / t_fused:.2f} default-fusion runs)")
    print(f"parameter shift {2 * n_params * t_run * 1e3:10.1f} ms   = {2 * n_params} forward runs "
          f"({2 * n_params * t_run / t_grad:.0f}x the gradient)")


if __name__ == "__main__":
    main()
