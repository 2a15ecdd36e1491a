# Checked by test_typing.py with mypy --strict against the installed module: every line marked
# "# error: [<code>]" must be reported with that code, and nothing else.
import quenrith

quenrith.pull(1, "alice", "sales", "key.pem")  # error: [arg-type]
quenrith.pull("file:///v", "alice", "sales")  # error: [call-arg]
quenrith.pull("file:///v", "alice", "sales", "key.pem", sheet="x")  # error: [call-arg]
quenrith.version(1)  # error: [call-arg]
number: int = quenrith.version()  # error: [assignment]
quenrith.DatasetNotFoundError  # error: [attr-defined]
