"""A pure-Python MT19937-64 and the library's draw rules, as an independent
oracle for the randomized generators and the landmark choice.

The C++ standard fixes MT19937-64 completely, so this model must reproduce the
native engine draw for draw; `check_engine` compares it with the value the
standard requires.
"""

MASK64 = (1 << 64) - 1


class Mt19937_64:
    N, M = 312, 156
    MATRIX_A = 0xB5026F5AA96619E9
    UPPER = 0xFFFFFFFF80000000
    LOWER = 0x7FFFFFFF

    def __init__(self, seed):
        mt = [0] * self.N
        mt[0] = seed & MASK64
        for i in range(1, self.N):
            mt[i] = (6364136223846793005 * (mt[i - 1] ^ (mt[i - 1] >> 62)) + i) & MASK64
        self.mt = mt
        self.index = self.N

    def _twist(self):
        mt, n, m = self.mt, self.N, self.M
        for i in range(n):
            x = (mt[i] & self.UPPER) | (mt[(i + 1) % n] & self.LOWER)
            xa = x >> 1
            if x & 1:
                xa ^= self.MATRIX_A
            mt[i] = mt[(i + m) % n] ^ xa
        self.index = 0

    def __call__(self):
        if self.index >= self.N:
            self._twist()
        x = self.mt[self.index]
        self.index += 1
        x ^= (x >> 29) & 0x5555555555555555
        x ^= (x << 17) & 0x71D67FFFEDA60000
        x ^= (x << 37) & 0xFFF7EEE000000000
        x ^= x >> 43
        return x & MASK64


def check_engine():
    """The 10000th output of a default-seeded engine, as the C++ standard requires."""
    rng = Mt19937_64(5489)
    for _ in range(9999):
        rng()
    assert rng() == 9981545732273789042


def uniform01(rng):
    return (rng() >> 11) * 2.0**-53


def bounded(rng, k):
    """Multiply-high with rejection: uniform in [0, k)."""
    m = rng() * k
    if (m & MASK64) < k:
        threshold = ((1 << 64) - k) % k
        while (m & MASK64) < threshold:
            m = rng() * k
    return m >> 64


def shuffled(n, rng):
    perm = list(range(n))
    for i in range(1, n):
        j = bounded(rng, i + 1)
        if j != i:
            perm[i], perm[j] = perm[j], perm[i]
    return perm
