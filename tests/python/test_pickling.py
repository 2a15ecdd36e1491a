"""The module's exception classes are not module attributes, yet their instances pickle (and so
cross process boundaries) and copy, coming back as the class the module hands out."""
import concurrent.futures
import copy
import multiprocessing
import pickle

import pytest

import quenrith
from support.workers import pull_missing_dataset


def raised_not_found(vault_uri):
    with pytest.raises(Exception) as info:
        pull_missing_dataset(vault_uri)
    assert type(info.value).__name__ == "DatasetNotFoundError"
    return info.value


def internal_error(message):
    # Internal faults are never raised on purpose; their class comes the way unpickling gets it.
    return quenrith._restore_error("InternalError", (message,))


def test_classes_are_as_raised_and_not_module_attributes(vault_uri):
    not_found = type(raised_not_found(vault_uri))
    internal = type(internal_error("x"))
    assert (not_found.__module__, not_found.__qualname__) == ("quenrith", "DatasetNotFoundError")
    assert (internal.__module__, internal.__qualname__) == ("quenrith", "InternalError")
    assert not_found.__bases__ == (Exception,)
    assert internal.__bases__ == (BaseException,)
    assert not hasattr(quenrith, "DatasetNotFoundError")
    assert not hasattr(quenrith, "InternalError")


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_round_trip_keeps_class_args_and_attributes(vault_uri, protocol):
    for error in (raised_not_found(vault_uri), internal_error("broken invariant")):
        error.detail = {"attempt": 2}  # instance attributes travel too, as for any exception
        back = pickle.loads(pickle.dumps(error, protocol))
        assert type(back) is type(error)
        assert back.args == error.args
        assert str(back) == str(error)
        assert back.detail == {"attempt": 2}


def test_copy_and_deepcopy(vault_uri):
    error = raised_not_found(vault_uri)
    error.detail = ["x"]
    for copied in (copy.copy(error), copy.deepcopy(error)):
        assert type(copied) is type(error) and copied is not error
        assert copied.args == error.args and copied.detail == ["x"]
    assert copy.copy(error).detail is error.detail
    assert copy.deepcopy(error).detail is not error.detail


class NotFoundSubclass(type(quenrith._restore_error("DatasetNotFoundError", ()))):
    pass


def test_a_subclass_pickles_as_itself():
    back = pickle.loads(pickle.dumps(NotFoundSubclass("m")))
    assert type(back) is NotFoundSubclass and back.args == ("m",)


@pytest.mark.parametrize(
    "args, error",
    [
        (("NoSuchError", ("m",)), ValueError),
        (("DatasetNotFoundError", ["m"]), TypeError),  # args must be a tuple
        ((b"DatasetNotFoundError", ("m",)), TypeError),
        (("DatasetNotFoundError",), TypeError),
    ],
)
def test_restore_refuses_what_it_does_not_make(args, error):
    with pytest.raises(error):
        quenrith._restore_error(*args)


def test_unpickling_first_makes_the_class_a_pull_raises_later(fresh_python, vault_uri):
    result = fresh_python(
        """
        import pickle, sys
        import quenrith
        data = bytes.fromhex(sys.argv[1])
        restored = pickle.loads(data)
        try:
            quenrith.pull(sys.argv[2], "r", "missing", "k")
        except Exception as error:
            print(type(restored) is type(error), restored.args)
        """,
        args=[pickle.dumps(raised_not_found(vault_uri)).hex(), vault_uri],
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("True (\"dataset 'missing' was not found"), result.stdout


def test_error_raised_in_a_spawned_executor_worker(vault_uri):
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=context) as executor:
        future = executor.submit(pull_missing_dataset, vault_uri)
        with pytest.raises(Exception) as info:
            future.result(timeout=120)
    local = raised_not_found(vault_uri)
    assert type(info.value) is type(local)
    assert info.value.args == local.args


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_error_raised_in_a_pool_worker(vault_uri, method):
    if method not in multiprocessing.get_all_start_methods():
        pytest.skip("no %s start method here" % method)
    with multiprocessing.get_context(method).Pool(1) as pool:
        result = pool.apply_async(pull_missing_dataset, (vault_uri,))
        with pytest.raises(Exception) as info:
            result.get(timeout=120)
    local = raised_not_found(vault_uri)
    assert type(info.value) is type(local)
    assert info.value.args == local.args
