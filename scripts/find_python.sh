# Sourced by the scripts that look for each supported CPython.
# find_python 3.10 -> path of a working CPython 3.10, or nothing.
find_python() {
  local v="$1" c
  if "python$v" -c 'import venv' >/dev/null 2>&1; then command -v "python$v"; return 0; fi
  for c in /usr/bin/python"$v" /usr/local/bin/python"$v" \
           "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$v".*/bin/python"$v"; do
    if [ -x "$c" ] && "$c" -c 'import venv' >/dev/null 2>&1; then echo "$c"; return 0; fi
  done
  return 1
}
