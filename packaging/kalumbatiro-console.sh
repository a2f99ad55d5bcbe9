#!/bin/sh
# Starts the installed client with its data (the saved login) in the user's
# state folder: the folder beside the installed program is not writable.
set -e
if [ -z "${MESSENGER_DATA_DIR:-}" ]; then
  if [ -z "${XDG_STATE_HOME:-}" ] && [ -z "${HOME:-}" ]; then
    echo "kalumbatiro-console: HOME is not set; set MESSENGER_DATA_DIR to the data folder" >&2
    exit 2
  fi
  MESSENGER_DATA_DIR=${XDG_STATE_HOME:-$HOME/.local/state}/kalumbatiro-console
  export MESSENGER_DATA_DIR
fi
# Owner-only: the folder holds the login's tokens.
(umask 077 && mkdir -p "$MESSENGER_DATA_DIR")
# The program itself sits in lib/kalumbatiro-console beside this folder's bin.
here=$(dirname "$(readlink -f "$0")")
exec "$here/../lib/kalumbatiro-console/kalumbatiro-console" "$@"
