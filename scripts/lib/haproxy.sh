# HAProxy's configuration for several instances, sourced by scripts/cluster. The
# layout is scripts/lib/haproxy.cfg.in, which the tests fill in the same way.

# haproxy_config BIND_ADDRESS CHECK_INTERVAL INSTANCE_ADDRESS...: the configuration
# on standard output; instances are named instance1, instance2, ...
haproxy_config() {
  local bind=$1 interval=$2; shift 2
  awk -v bind="$bind" -v interval="$interval" -v list="$*" '
    BEGIN { count = split(list, servers, " ") }
    {
      gsub(/@BIND_ADDRESS@/, bind)
      gsub(/@CHECK_INTERVAL@/, interval)
      if (index($0, "@SERVER_ADDRESS@") == 0) { print; next }
      for (i = 1; i <= count; i++) {
        line = $0
        gsub(/@SERVER_NAME@/, "instance" i, line)
        gsub(/@SERVER_ADDRESS@/, servers[i], line)
        print line
      }
    }' "$(dirname "${BASH_SOURCE[0]}")/haproxy.cfg.in"
}
