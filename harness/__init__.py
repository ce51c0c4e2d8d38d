"""The test house: everything the Python tests, `make run`, `make bench` and
`make screenshot` share.

- `paths`: where the source tree, the build directory and every program
  built in it are, where a test's output goes, and the temporary
  directory the tests' own directories are made in.
- `process`: the one way to start a program (supervise.process: a group
  of its own, a named deadline, a log that a failure names, the group
  killed on every way out), with failures that fail the test and the
  terminal handed to a program as a shell hands it.
- `timeouts`: every time limit and delay of the tests, by name, each a
  supervise Limit.
- `cpus`: the CPUs this process may use (affinity, a cgroup's quota), and
  so how many tests run at a time.
- `turns`: the slots that the suites sharing those CPUs take turns in,
  and the start of every Python test: its turn, then the test under
  supervise.contain, which ends whatever the test leaves.
- `product`: the tool's facts the tests check it against: the marker's
  name, the messages, the prompt, the attempts and the pause.
- `readers`: the relay trace, the launcher's run file and the screen file
  a console window's launcher keeps, each read in one place.
- `wine`: the only module that starts Wine: prefixes (one base per kind of
  Windows, cloned for each test), runs of a program with no console, and the
  command lines the consoles start the tool with. Every run ends in a `Run`,
  with the Windows exit status.
- `consoles`: the tool on a console a user sees, a terminal (tmux) or a
  window of its own (Xvfb), behind one interface.
- `marker`: the reboot marker watched from the Linux side with inotify, and
  `marker_run`, which plants it, runs the tool with no console and reports
  what became of it.

It lives outside tests/ because the scripts beside the tests use it too;
the release program uses none of it (what it shares with the house is in
supervise/). CTest's list of the Python tests
(tests/house/discover.py) and the checks of the house itself
(tests/house/test_house.py) are the tests' own.
"""
