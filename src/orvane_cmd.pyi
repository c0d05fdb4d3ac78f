# Type stub of the package module orvane_cmd, which holds no names of its own;
# its submodules load on first import from this same shared library.
#
# The imports below are what the submodules import at run time. Compilers that
# freeze an application (Nuitka reads a stub beside an extension module as that
# module's imports) cannot see inside the shared library, so they learn here
# which standard and third-party modules a frozen application must carry.
import builtins
import configparser
import fnmatch
import glob
import hashlib
import importlib
import importlib.machinery
import importlib.metadata
import importlib.util
import io
import json
import keyword
import logging
import os
import os.path
import pathlib
import platform
import re
import runpy
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.error
import urllib.parse
import urllib.request
import colorama
import psutil
import requests
import tomlkit
