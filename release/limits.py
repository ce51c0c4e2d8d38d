"""The release program's own time limits, by what each stands for; each a
named Limit, so that what runs out of one says which it was."""

from supervise.limits import Limit

# A helper command (git, openssl, osslsigncode checking a file) answers.
COMMAND = Limit("COMMAND", 60.0)
# Each step of a signing that waits on something else (the token's library,
# each timestamp server, the verification), unless the maintainer's
# SIGN_TIMESTAMP_TIMEOUT says otherwise.
SIGNING_STEP = Limit("SIGNING_STEP", 60.0)
# Between one round of the timestamp servers that gave nothing and the next.
TIMESTAMP_ROUND_PAUSE = Limit("TIMESTAMP_ROUND_PAUSE", 2.0)
