# The XMPP servers that scripts/bench --peers measures beside ours, each from
# Debian's package (scripts/install-deps peers) with a throw-away configuration
# from bench/peers/ and all its data in a run folder.
#
#   peer_start NAME RUN_DIR   NAME is ejabberd or prosody; sets PEER_PORT, PEER_PID
#                             (the process whose memory is the server's), PEER_DOMAIN,
#                             PEER_MUC_SERVICE, PEER_STORAGE_TEXT, PEER_PASSWORD_TEXT,
#                             PEER_VERSION
#   peer_stop                 stops the peer started last; nothing of it is left
#
# Both run as the calling user (root included) in the background, with no
# standard input, and need neither systemd nor the packages' own services.

PEER_NAME=
PEER_PID=
PEER_PORT=
PEER_DOMAIN=
PEER_MUC_SERVICE=
PEER_STORAGE_TEXT=
PEER_PASSWORD_TEXT=
PEER_VERSION=
PEER_RUN_DIR=
PEER_LOG=
PEER_START_TIMEOUT=${PEER_START_TIMEOUT:-60}
PEER_STOP_TIMEOUT=${PEER_STOP_TIMEOUT:-30}
PEER_CONFIG_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../bench/peers" && pwd)

# A loopback port nothing listens on now, from the ephemeral range's lower part.
# Both servers bind their own port from the configuration, so it is picked here.
peer_free_port() {
  local port
  for _ in $(seq 1 50); do
    port=$((20000 + RANDOM % 12000))
    if ! { (exec 3<>"/dev/tcp/127.0.0.1/$port"); } 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  echo "peers: no free loopback port found" >&2
  return 1
}

# peer_fill TEMPLATE OUTPUT: the template with @PORT@, @DOMAIN@ and @RUN_DIR@ filled in.
peer_fill() {
  sed -e "s|@PORT@|$PEER_PORT|g" -e "s|@DOMAIN@|$PEER_DOMAIN|g" -e "s|@RUN_DIR@|$PEER_RUN_DIR|g" \
    "$PEER_CONFIG_DIR/$1" >"$2"
}

# True once the port answers an XMPP stream header with stream features. The
# stream is closed right after its header, so the server's reply ends with it.
peer_answers() {
  local reply
  { exec 7<>"/dev/tcp/127.0.0.1/$PEER_PORT"; } 2>/dev/null || return 1
  printf "<?xml version='1.0'?><stream:stream to='%s' xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' version='1.0'></stream:stream>" \
    "$PEER_DOMAIN" >&7 2>/dev/null || { exec 7<&- 7>&-; return 1; }
  reply=$(timeout 5 cat <&7 2>/dev/null | tr -d '\0' || true)
  exec 7<&- 7>&-
  [[ $reply == *"stream:features"* || $reply == *"<features"* ]]
}

peer_fail() {
  printf 'peers: %s\n' "$*" >&2
  if [[ -n $PEER_LOG && -s $PEER_LOG ]]; then
    printf -- '---- last lines of %s ----\n' "$PEER_LOG" >&2
    tail -n 30 "$PEER_LOG" >&2
    printf -- '----\n' >&2
  fi
  # A node still booting may hold SIGTERM back until it is up: nothing of it is kept.
  [[ -z $PEER_PID ]] || kill -KILL "$PEER_PID" 2>/dev/null || true
  peer_stop
  return 1
}

peer_start() {
  local name=${1:?peer_start needs ejabberd or prosody} run_dir=${2:?peer_start needs a run folder}
  [[ -z $PEER_PID ]] || { echo "peers: $PEER_NAME is still running" >&2; return 1; }
  mkdir -p "$run_dir"
  PEER_NAME=$name
  PEER_RUN_DIR=$(cd "$run_dir" && pwd)
  PEER_DOMAIN=localhost
  PEER_MUC_SERVICE=conference.$PEER_DOMAIN
  PEER_PORT=$(peer_free_port) || return 1
  # 1,100 connections and the files around them.
  local limit
  limit=$(ulimit -Hn)
  if [[ $limit == unlimited ]] || ((limit > 65536)); then limit=65536; fi
  ((limit >= 4096)) || { echo "peers: the open-files limit ($limit) is too low for 1,100 connections" >&2; return 1; }
  case $name in
    ejabberd) peer_start_ejabberd ;;
    prosody) peer_start_prosody ;;
    *) echo "peers: no peer named $name (ejabberd, prosody)" >&2; PEER_NAME=; return 1 ;;
  esac || return 1
  local deadline=$((SECONDS + PEER_START_TIMEOUT))
  until peer_answers; do
    kill -0 "$PEER_PID" 2>/dev/null || { peer_fail "$name ended while starting"; return 1; }
    ((SECONDS < deadline)) || { peer_fail "$name gave no XMPP stream on 127.0.0.1:$PEER_PORT within ${PEER_START_TIMEOUT} s"; return 1; }
    sleep 0.1
  done
}

peer_start_ejabberd() {
  local dir=/usr/lib/x86_64-linux-gnu/ejabberd-23.01
  [[ -d $dir ]] || dir=$(ls -d /usr/lib/*/ejabberd-[0-9]* 2>/dev/null | head -n 1 || true)
  [[ -n $dir && -x /usr/bin/erl ]] || { echo "peers: ejabberd is not installed (scripts/install-deps peers)" >&2; return 1; }
  PEER_VERSION=$(dpkg-query -W -f='${Version}' ejabberd 2>/dev/null || basename "$dir")
  PEER_STORAGE_TEXT="Mnesia"
  PEER_PASSWORD_TEXT="plain text, auth_password_format: plain, internal"
  PEER_LOG=$PEER_RUN_DIR/ejabberd.log
  mkdir -p "$PEER_RUN_DIR/mnesia"
  peer_fill ejabberd.yml.in "$PEER_RUN_DIR/ejabberd.yml"
  # No Erlang distribution (no -sname): nothing to reach the node but the client
  # port, and no epmd. SIGTERM stops the node cleanly (init:stop), Mnesia included.
  (
    cd "$PEER_RUN_DIR"
    ulimit -n "$limit"
    export EJABBERD_CONFIG_PATH=$PEER_RUN_DIR/ejabberd.yml EJABBERD_LOG_PATH=$PEER_LOG \
      ERL_CRASH_DUMP=$PEER_RUN_DIR/erl_crash.dump ERL_CRASH_DUMP_BYTES=0 \
      ERL_MAX_PORTS=32000 ERL_MAX_ETS_TABLES=1400 ERL_LIBS=$(dirname "$dir")
    exec /usr/bin/erl -noinput +P 250000 -pa "$dir/ebin" \
      -mnesia dir "\"$PEER_RUN_DIR/mnesia\"" -ejabberd quiet true -s ejabberd
  ) </dev/null >"$PEER_RUN_DIR/ejabberd.out" 2>&1 &
  PEER_PID=$!
}

peer_start_prosody() {
  [[ -x /usr/bin/prosody ]] || { echo "peers: prosody is not installed (scripts/install-deps peers)" >&2; return 1; }
  PEER_VERSION=$(dpkg-query -W -f='${Version}' prosody 2>/dev/null || echo unknown)
  PEER_STORAGE_TEXT="internal file storage"
  local iterations
  iterations=$(sed -n 's/.*"default_iteration_count", *\([0-9]*\).*/\1/p' \
    /usr/lib/prosody/modules/mod_auth_internal_hashed.lua 2>/dev/null)
  iterations=$(sed ':a;s/\B[0-9]\{3\}\>/,&/;ta' <<<"${iterations:-10000}")
  PEER_PASSWORD_TEXT="SCRAM-SHA-1, $iterations iterations, internal_hashed"
  PEER_LOG=$PEER_RUN_DIR/prosody.log
  mkdir -p "$PEER_RUN_DIR/data" "$PEER_RUN_DIR/certs"
  peer_fill prosody.cfg.lua.in "$PEER_RUN_DIR/prosody.cfg.lua"
  # The lua process itself is the server (-F: no fork); SIGTERM stops it cleanly.
  (
    cd "$PEER_RUN_DIR"
    ulimit -n "$limit"
    exec /usr/bin/prosody -F --config "$PEER_RUN_DIR/prosody.cfg.lua"
  ) </dev/null >"$PEER_RUN_DIR/prosody.out" 2>&1 &
  PEER_PID=$!
}

# Stops the peer and waits for it: SIGTERM, then SIGKILL after PEER_STOP_TIMEOUT
# seconds. Its children (ejabberd's erl_child_setup) end with it.
peer_stop() {
  local pid=$PEER_PID
  [[ -n $pid ]] || return 0
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    local deadline=$((SECONDS + PEER_STOP_TIMEOUT))
    while kill -0 "$pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.05; done
    if kill -0 "$pid" 2>/dev/null; then
      echo "peers: $PEER_NAME did not stop within ${PEER_STOP_TIMEOUT} s; killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  wait "$pid" 2>/dev/null || true
  PEER_PID=
  PEER_NAME=
}
