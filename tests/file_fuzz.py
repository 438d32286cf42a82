"""Damaged copies of a good binary file, for the readers' fuzz tests."""
import numpy as np


def damaged_copies(good, seed, flips, overwrites=()):
    """Every truncation of `good`, `flips` copies with 1 to 3 random bytes replaced,
    and one copy per (offset, bytes) of `overwrites` with those bytes written there."""
    rng = np.random.default_rng(seed)
    cases = [good[:k] for k in range(len(good))]
    for _ in range(flips):
        data = bytearray(good)
        for pos in rng.integers(0, len(data), rng.integers(1, 4)):
            data[pos] = int(rng.integers(0, 256))
        cases.append(bytes(data))
    for offset, value in overwrites:
        data = bytearray(good)
        data[offset:offset + len(value)] = value
        cases.append(bytes(data))
    return cases
