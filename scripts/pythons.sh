# Sourced by the scripts: the CPython versions the project supports and
# find_python X.Y [headers], which prints an interpreter of that version able
# to make a venv with pip (the system's, then pyenv's), or fails; with
# "headers", one whose C headers are installed too, to build the module for.
supported_pythons=(3.11 3.12 3.13)

find_python() {
  local version=$1 need=${2:-} root prefix
  local candidates=("/usr/bin/python$version" "/usr/local/bin/python$version")
  if command -v pyenv >/dev/null 2>&1; then
    prefix=$(pyenv prefix "$version" 2>/dev/null || true)
    [ -n "$prefix" ] && candidates+=("$prefix/bin/python$version")
  fi
  for root in "$HOME"/.pyenv/versions/"$version".*; do candidates+=("$root/bin/python$version"); done
  local py
  for py in "${candidates[@]}"; do
    if [ -x "$py" ] && "$py" -c "import sys, venv, ensurepip
assert sys.version_info[:2] == tuple(map(int, '$version'.split('.')))
if '$need' == 'headers':
    import os, sysconfig
    assert os.path.exists(os.path.join(sysconfig.get_path('include'), 'Python.h'))" 2>/dev/null; then
      echo "$py"
      return 0
    fi
  done
  return 1
}
