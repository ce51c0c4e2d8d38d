"""The test house: everything the Python tests, `make run`, `make bench` and
`make screenshot` share.

- `build`: where the source tree, the build directory and every program
  built in it are, and where a test's output goes.
- `timeouts`: every time limit the tests wait on, by name.
- `wine`: the only module that starts Wine: prefixes (one base per kind of
  Windows, cloned for each test), runs of a program with no console, and the
  command lines the consoles start the tool with. Every run ends in a `Run`,
  with the Windows exit status.
- `consoles`: the tool on a console a user sees, a terminal (tmux) or a
  window of its own (Xvfb), behind one interface.
- `watch`: the reboot marker watched from the Linux side with inotify.
- `discover`: lists every test method for CTest.
"""
