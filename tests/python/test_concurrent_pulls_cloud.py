"""Racing readers and replaced files on Cloud Storage (the fake of support/gcs_fake.py, which keeps
generations and honours ifGenerationMatch) and Azure Blob Storage (the emulator, If-Match on
Delete Blob): the commit is the delete of the transfer file pinned to the version read, as on the
file vault and S3 (test_concurrent_pulls.py)."""
import threading

import pytest

import quenrith
from support.races import (
    BLOBS,
    LOST,
    PREFIX,
    REPLACED,
    TRANSFER,
    check_delivered_once,
    dataset_objects,
    during_hand_over,
    race_in_threads,
    republished,
)
from support.cloud_fixtures import azurite, cloud_vault, open_gcs  # noqa: F401


@pytest.fixture(params=["gcs", "azure"])
def cloud(request, monkeypatch, tmp_path):
    return cloud_vault(request.param, request, monkeypatch, tmp_path)


def fill(cloud, objects):
    for name, data in objects.items():
        cloud.put(name, data)


def test_overlapping_pulls_in_threads_deliver_once(cloud, tmp_path, key_file, monkeypatch,
                                                   capfd):
    objects, expected = dataset_objects(tmp_path)
    for trial in range(5):
        fill(cloud, objects)
        met = threading.Barrier(3)
        during_hand_over(monkeypatch, lambda: met.wait(timeout=60))
        outcomes = race_in_threads(3, lambda: quenrith.pull(cloud.uri, "r", "d", key_file))
        assert check_delivered_once(outcomes, expected) == 2, (trial, outcomes)
        assert cloud.names() == []
    assert capfd.readouterr().err == ""


def test_a_transfer_file_replaced_during_the_pull_is_not_committed(cloud, tmp_path, key_file,
                                                                   monkeypatch, capfd):
    objects, _ = dataset_objects(tmp_path)
    fill(cloud, objects)
    during_hand_over(monkeypatch, lambda: cloud.put(TRANSFER, republished(objects[TRANSFER])))
    with pytest.raises(Exception) as info:
        quenrith.pull(cloud.uri, "r", "d", key_file)
    assert type(info.value).__name__ == "DatasetNotFoundError"
    assert str(info.value) == REPLACED
    assert cloud.names() == sorted(objects)
    assert capfd.readouterr().err == ""


def test_a_blob_replaced_during_the_pull_is_left_and_named(cloud, tmp_path, key_file,
                                                          monkeypatch, capfd):
    objects, expected = dataset_objects(tmp_path)
    new_objects, _ = dataset_objects(tmp_path, seed=1)
    fill(cloud, objects)
    during_hand_over(monkeypatch, lambda: cloud.put(BLOBS[1], new_objects[BLOBS[1]]))
    assert quenrith.pull(cloud.uri, "r", "d", key_file).equals(expected)
    assert cloud.names() == [BLOBS[1]]
    assert capfd.readouterr().err == (
        PREFIX + "blob %s was left on the vault because it changed after it was read (a new "
        "version was uploaded)\n" % BLOBS[1])


def test_a_second_pull_after_a_commit_finds_nothing(cloud, tmp_path, key_file):
    objects, expected = dataset_objects(tmp_path)
    fill(cloud, objects)
    assert quenrith.pull(cloud.uri, "r", "d", key_file).equals(expected)
    with pytest.raises(Exception) as info:
        quenrith.pull(cloud.uri, "r", "d", key_file)
    assert type(info.value).__name__ == "DatasetNotFoundError"
    assert str(info.value) != LOST  # it was gone before this pull began
