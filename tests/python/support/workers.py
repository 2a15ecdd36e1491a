"""Functions run in worker processes (spawned children import them by name)."""


def pull_missing_dataset(vault_uri):
    """Pulls a dataset that does not exist, so the worker raises DatasetNotFoundError."""
    import quenrith

    return quenrith.pull(vault_uri, "r", "missing", "no-key.pem")
