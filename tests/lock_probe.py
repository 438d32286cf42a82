"""Whether a call lets other Python threads run: a sampler thread takes clock samples while
the call runs (tests/test_lock_release.py and the ticks_during fixture of conftest.py).

The call's interval is read by C code on either side of it, map() calling the clock, the call
and the clock again: no Python instruction runs between the clock and the call, so the
interpreter cannot hand the lock to the sampler there. (Around a Python-level call it would:
on a loaded machine the thread that asked for the lock may wait long for a core, and the
sampler, meanwhile free, takes a burst of samples just before or after a call that held the
lock throughout.) So a call that holds the lock lets no sample fall inside its interval, and
one that releases it lets the sampler take one at every turn the scheduler gives it."""
import operator
import threading
import time

_CALL = operator.methodcaller("__call__")  # a call made from C
_STEP = 0.0002  # seconds between samples kept, so a long call keeps a few thousand a second


def bracketed(call):
    """(start, end): the clock read by C code just before and just after call()."""
    start, _, end = map(_CALL, [time.perf_counter, call, time.perf_counter])
    return start, end


def ticks_once(call, spin=True):
    """Runs call() once while another thread samples the clock, and returns how many samples
    fall inside the call's interval (bracketed). Between samples the sampler gives up the
    lock: with `spin` it asks for it again at once, so it samples whenever the scheduler runs
    it (keeping at most one sample per _STEP); otherwise after sleeping a millisecond."""
    stamps, stop = [], threading.Event()
    pause = 0 if spin else 0.001

    def tick():
        last = 0.0
        while not stop.is_set():
            now = time.perf_counter()
            if now - last >= _STEP:
                stamps.append(now)
                last = now
            time.sleep(pause)

    ticker = threading.Thread(target=tick)
    ticker.start()
    time.sleep(0.01)
    try:
        start, end = bracketed(call)
    finally:
        stop.set()
        ticker.join()
    return sum(start < s < end for s in stamps)
