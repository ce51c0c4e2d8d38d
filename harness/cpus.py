"""The CPUs this process may use, and so how many tests run at a time.

A suite's share of a machine is the CPUs it may run on (its affinity, as
taskset or a CPU set gives it) and, in a container, its CPU quota (cgroup v2
cpu.max, or v1 cpu.cfs_quota_us over cpu.cfs_period_us, on its own cgroup or
any above it). Never the machine's load average: that counts every process
of the host, the suite's own and its neighbours' alike, and under taskset or
in a container it says nothing of the CPUs the suite has.

How many tests run at a time follows from what they wait on. A Wine test
spends most of its run on the tool's pauses, a key, a window: on two cores,
eight tests at a time left the CPUs idle a third of the run, sixteen kept
them busy and twenty-four only added the cost of switching between them.
So TESTS_PER_CPU tests run per CPU. The few tests that keep a CPU busy from
start to end (a build, wineboot, key generation) take a CPU of their own
besides (see harness.turns).

    python3 -m harness.cpus          the CPUs this process may use
    python3 -m harness.cpus tests    how many tests run at a time
"""

import math
import os
import pathlib
import sys

# Tests at a time per CPU of the suite's own (see above).
TESTS_PER_CPU = 8

_PROC = pathlib.Path("/proc/self")


def affinity():
    """The CPUs this process may run on, as a sorted list of their numbers."""
    return sorted(os.sched_getaffinity(0))


def _cgroup_mounts(mountinfo):
    """(version, controllers, mount root, mount point) of each cgroup file
    system in a mountinfo text."""
    for line in mountinfo.splitlines():
        fields = line.split()
        if " - " not in line:
            continue
        before, after = line.split(" - ", 1)
        kind, _source, options = (after.split() + ["", ""])[:3]
        root, point = fields[3], fields[4]
        if kind == "cgroup2":
            yield 2, set(), root, point
        elif kind == "cgroup":
            yield 1, set(options.split(",")), root, point


def _own_cgroups(cgroup):
    """(version, controllers, path) of each line of /proc/self/cgroup."""
    for line in cgroup.splitlines():
        number, controllers, path = line.split(":", 2)
        if number == "0" and controllers == "":
            yield 2, set(), path
        else:
            yield 1, set(controllers.split(",")), path


def _quota_of(directory, version):
    """The CPUs one cgroup directory's quota gives, or None when it sets none."""
    try:
        if version == 2:
            quota, period = (directory / "cpu.max").read_text().split()
            if quota == "max":
                return None
        else:
            quota = (directory / "cpu.cfs_quota_us").read_text().strip()
            period = (directory / "cpu.cfs_period_us").read_text().strip()
            if int(quota) < 0:
                return None
        return int(quota) / int(period)
    except (OSError, ValueError):
        return None


def quota(proc=_PROC, root=pathlib.Path("/")):
    """The CPUs this process's cgroups allow it, as a number that may have a
    fraction (1.5: one and a half CPUs' time), or None when none sets a
    quota. The tightest quota counts, of the process's own cgroup and those
    above it up to the top of what is mounted (a container sees its own
    cgroup as the top of its mount)."""
    try:
        mountinfo = (proc / "mountinfo").read_text()
        cgroup = (proc / "cgroup").read_text()
    except OSError:
        return None
    found = []
    for version, controllers, path in _own_cgroups(cgroup):
        if version == 1 and "cpu" not in controllers:
            continue
        for mount_version, mount_controllers, mount_root, point in _cgroup_mounts(mountinfo):
            if mount_version != version or (version == 1 and "cpu" not in mount_controllers):
                continue
            # The part of the cgroup's path below the mount's root.
            relative = os.path.relpath(path, mount_root)
            if relative.startswith(".."):
                continue
            top = root / point.lstrip("/")
            directory = pathlib.Path(os.path.normpath(top / relative))
            while True:
                share = _quota_of(directory, version)
                if share is not None:
                    found.append(share)
                if directory == top or top not in directory.parents:
                    break
                directory = directory.parent
    return min(found) if found else None


def usable(proc=_PROC, root=pathlib.Path("/")):
    """How many CPUs this process may keep busy: its affinity, or fewer
    when a quota allows less (a quota's fraction counts as a CPU: the
    tests mostly wait, so a CPU partly theirs is still worth a share)."""
    count = len(affinity())
    share = quota(proc, root)
    if share is not None:
        count = min(count, max(1, math.ceil(share - 1e-9)))
    return max(1, count)


def tests_at_a_time(cpus=None):
    """How many tests run at a time on `cpus` CPUs (by default, those this
    process may use)."""
    return TESTS_PER_CPU * (usable() if cpus is None else cpus)


def cpu_set_name(cpus=None):
    """The CPUs this process may run on, written short (0-3,8,13-14): the
    name that the suites sharing those CPUs find each other by."""
    numbers = affinity() if cpus is None else sorted(cpus)
    runs = []
    for number in numbers:
        if runs and number == runs[-1][1] + 1:
            runs[-1][1] = number
        else:
            runs.append([number, number])
    return ",".join(str(a) if a == b else f"{a}-{b}" for a, b in runs)


def main(argv):
    if argv == []:
        print(usable())
    elif argv == ["tests"]:
        print(tests_at_a_time())
    else:
        raise SystemExit("usage: python3 -m harness.cpus [tests]")


if __name__ == "__main__":
    main(sys.argv[1:])
