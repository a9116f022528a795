#!/usr/bin/env python3
"""Times scikit-learn's BayesianGaussianMixture (one thread) on data shaped like bench_vbem's: N points from four
clusters in D dimensions, K components, a fixed number of VBEM iterations; prints wall ns per datum, component
and iteration, to set beside bench_vbem's E-step plus M-step figures.

Usage: OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 vbem_vs_sklearn.py [N ...]
Needs python3-sklearn (benchmark only)."""
import sys
import time
import warnings

import numpy as np
from sklearn.mixture import BayesianGaussianMixture

ITERATIONS = 10


def data(n, d, rng):
    c = rng.integers(0, 4, n)
    x = rng.normal(0, 0.5, (n, d))
    for j in range(d):
        x[:, j] += ((c + j) % 4) * 1.5 - 2.0
    return x


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [100_000, 1_000_000]
    rng = np.random.default_rng(42)
    warnings.simplefilter("ignore")
    for n in sizes:
        for d in (4, 8):
            x = data(n, d, rng)
            for k in (4, 8):
                model = BayesianGaussianMixture(n_components=k, covariance_type="full", max_iter=ITERATIONS, tol=0,
                                                init_params="random", weight_concentration_prior=0.001,
                                                mean_precision_prior=1.0, degrees_of_freedom_prior=20, random_state=1)
                t, c = time.perf_counter(), time.process_time()
                model.fit(x)
                wall, cpu = time.perf_counter() - t, time.process_time() - c
                per = 1e9 / (n * k * model.n_iter_)
                print("N=%d D=%d K=%d iterations=%d wall=%.3fs cpu=%.3fs ns/datum/comp/iter wall=%.1f cpu=%.1f" %
                      (n, d, k, model.n_iter_, wall, cpu, wall * per, cpu * per))


if __name__ == "__main__":
    main()
