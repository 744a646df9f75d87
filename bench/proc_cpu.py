"""CPU a running process has used: the sum of its threads' schedstat run times."""
import os


def cpu_ms(pid):
    """Milliseconds of CPU the threads of `pid` have run; 0 once it is gone."""
    total = 0
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
    except OSError:
        pass
    return total / 1e6
