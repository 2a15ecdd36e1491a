"""Functions run in worker processes (spawned children import them by name)."""


def pull_missing_dataset(vault_uri):
    """Pulls a dataset that does not exist, so the worker raises DatasetNotFoundError."""
    import quenrith

    return quenrith.pull(vault_uri, "r", "missing", "no-key.pem")


def race_pulls(vault_uri, player_name, sname, key_file, trials, start, results):
    """Pulls the same dataset `trials` times, each time once `start` (a barrier shared with the
    other racers and the test) lets go. Puts (kind, value, stderr) per pull on `results`: kind
    "batch" with the batch, or the exception's class name with its message; stderr is what the
    pull wrote to sys.stderr."""
    import io
    import sys
    import threading

    import pyarrow  # noqa: F401  (imported before the race, as a long-running reader has it)
    import quenrith

    for _ in range(trials):
        try:
            start.wait(timeout=120)
        except threading.BrokenBarrierError:
            return
        captured = io.StringIO()
        sys.stderr, saved = captured, sys.stderr
        try:
            result = ("batch", quenrith.pull(vault_uri, player_name, sname, key_file))
        except Exception as error:  # noqa: BLE001 - reported to the test
            result = (type(error).__name__, str(error))
        finally:
            sys.stderr = saved
        results.put(result + (captured.getvalue(),))
