"""Damaged copies of a good file, for the fuzz tests of the binary file readers."""
import numpy as np


def damaged_copies(good, seed, copies=400, overwrites=(), truncate_step=1, flip_bits=False):
    """Every truncation of `good` (every `truncate_step` bytes); then `copies` copies in which
    one to three bytes at random positions are replaced by random bytes or, with flip_bits,
    have one random bit flipped; then one copy per (offset, bytes) of `overwrites` with those
    bytes written there (forged counts and lengths)."""
    rng = np.random.default_rng(seed)
    cases = [good[:cut] for cut in range(0, len(good), truncate_step)]
    for _ in range(copies):
        data = bytearray(good)
        for pos in rng.integers(0, len(good), int(rng.integers(1, 4))):
            if flip_bits:
                data[pos] ^= 1 << int(rng.integers(0, 8))
            else:
                data[pos] = int(rng.integers(0, 256))
        cases.append(bytes(data))
    for offset, value in overwrites:
        data = bytearray(good)
        data[offset:offset + len(value)] = value
        cases.append(bytes(data))
    return cases
