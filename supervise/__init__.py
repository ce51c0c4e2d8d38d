"""Programs started and waited for with a named deadline, and killed on
every way out: what the release program and the test house share.

- `limits`: the `Limit` type (seconds with a name), this package's few
  defaults (how often a wait looks, how long a killed program has to be
  reaped), and `until`, the one wait for a condition up to a limit.
- `process`: the one way to start a program: a group of its own (or its
  caller's), a named deadline, a log that a failure names, the program
  killed on every way out.
- `locks`: a directory held by one process at a time (an flock on it),
  for a while or for as long as its maker runs.
- `contain`: a command run so that nothing it starts outlives it (a PID
  namespace of its own, or a child subreaper where the kernel refuses
  one), with a temporary directory of its own; make runs ctest and every
  script through it, and each test runs under it.

It needs nothing but the standard library, and knows nothing of the
programs it starts, or of who starts them.
"""
