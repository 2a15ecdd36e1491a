// Turning failures into pending Python exceptions, and the module's exception classes.
#pragma once

#include <Python.h>

#include <string_view>

#include "lib/vault_error.h"

namespace quenrith::python {

// Sets the exception of the error's kind with the message as its only argument. If the
// DatasetNotFoundError class cannot be created, that is raised as an internal fault instead.
void raise_vault_error(const VaultError& error);

// Raises a broken invariant as quenrith.InternalError, which derives from BaseException so that
// ordinary `except Exception` handlers do not swallow it.
void raise_internal_error(std::string_view message);

// quenrith._restore_error(name, args): rebuilds a pickled DatasetNotFoundError or InternalError.
// The classes are not module attributes, so pickle cannot find them by name; their instances
// pickle as a call of this function instead, which makes the class on demand. The module adds it
// as a private attribute (not in __all__).
extern PyMethodDef restore_error_def;

}  // namespace quenrith::python
