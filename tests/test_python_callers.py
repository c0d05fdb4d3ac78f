"""What a Python caller meets in every module: the list of modules, each
module's text, each public function's signature and docstring as help() shows
them, and that any argument a Python function accepts reaches the body."""

import importlib

import pytest

# -- the modules --------------------------------------------------------------------------

# -- signatures and docstrings, by subsystem ----------------------------------------------
# "module.function": the function's whole __doc__ (signature line, blank line, docstring).

HELP_RELEASE = {
}

HELP_UPDATE = {
}

HELP_SCAFFOLD = {
}

HELP_ADMIN = {
}

# -- any argument reaches the body, by subsystem ------------------------------------------

# release

# update

# scaffold

# admin
