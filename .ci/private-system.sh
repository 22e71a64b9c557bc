# A private system for the CI scripts that run Orvo's system services for
# real, as root, and leave the machine as it was. Sourced, not run:
#
#   source .ci/private-system.sh
#
#   overlay_system <scratch folder>
#       in the caller's own mount namespace (unshare -m), makes /usr, /etc
#       and /var overlays whose changes land in the scratch folder
#   start_private_manager <work folder> <unit file...>
#       starts a systemd system manager as PID 1 of a new PID and mount
#       namespace, which sees only the units given, a stub sysinit.target
#       and a stand-in for logind's user-runtime-dir@.service (which needs
#       logind on D-Bus): a tmpfs owned by the user at /run/user/<uid>, as
#       logind mounts it. Sets `manager` (its pid, as seen from here) and
#       `inside` (the nsenter command line that runs a command in its
#       namespaces); /run there is a tmpfs of its own, and what each service
#       writes goes to /run/log/services/<unit name>
#   service_output <unit...>
#       the status of each unit and what it wrote, for a message
#   stop_private_manager
#       kills the manager, and with it every process of its PID namespace
#   wait_until <command...>
#       runs the command until it succeeds, for up to 10 s; gives whether
#       it did

wait_until() {
  for _ in $(seq 100); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

overlay_system() {
  local scratch="$1" folder
  mount --make-rprivate /
  for folder in usr etc var; do
    mkdir -p "$scratch/upper-$folder" "$scratch/work-$folder"
    mount -t overlay overlay \
      -o "lowerdir=/$folder,upperdir=$scratch/upper-$folder,workdir=$scratch/work-$folder" "/$folder"
  done
}

manager=""
inside=()

start_private_manager() {
  local work="$1"
  shift
  mkdir -p "$work/units"
  cp "$@" "$work/units/"
  printf '[Unit]\nDescription=the private manager is up\n' > "$work/units/sysinit.target"
  cat > "$work/units/user-runtime-dir@.service" << 'EOF'
[Unit]
Description=stand-in for logind's runtime folder of uid %i
StopWhenUnneeded=yes
[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/bin/sh -c 'mkdir -p /run/user/%i && mount -t tmpfs -o mode=0700,uid=%i,gid=%i tmpfs /run/user/%i'
ExecStop=/bin/umount /run/user/%i
EOF
  cat > "$work/boot.sh" << EOF
set -e
mount -t tmpfs tmpfs /run
mkdir -p /run/user
mount --bind "$work/units" /usr/lib/systemd/system
mount -t tmpfs tmpfs /etc/systemd/system
mkdir -p /run/log/services /etc/systemd/system/service.d
printf '[Service]\nStandardOutput=append:/run/log/services/%%n\nStandardError=inherit\n' \
  > /etc/systemd/system/service.d/output.conf
exec /usr/lib/systemd/systemd --system --unit=sysinit.target
EOF
  unshare --fork --pid --mount --mount-proc --propagation private bash "$work/boot.sh" \
    > "$work/manager.log" 2>&1 &
  private_manager_launcher=$!
  if ! wait_until private_manager_is_up; then
    echo "the private manager did not come up: $(cat "$work/manager.log")" >&2
    return 1
  fi
  inside=(nsenter -t "$manager" -m -p)
}

private_manager_is_up() {
  manager="$(pgrep -P "$private_manager_launcher" 2> /dev/null | head -1)" || true
  [ -n "$manager" ] && nsenter -t "$manager" -m -p systemctl is-system-running > /dev/null 2>&1
}

service_output() {
  local unit
  for unit in "$@"; do
    "${inside[@]}" systemctl status --no-pager --lines=0 "$unit" 2>&1 | head -4 || true
    "${inside[@]}" tail -20 "/run/log/services/$unit" 2> /dev/null || true
  done
}

# The manager's end waits for every process of its namespace to be reaped;
# one whose parent outside is stopped never is, so the wait is bounded.
private_manager_has_ended() {
  local state
  state="$(ps -o stat= -p "$private_manager_launcher" 2> /dev/null)" || return 0
  [[ "$state" == Z* ]]
}

stop_private_manager() {
  if [ -n "$manager" ]; then kill -9 "$manager" 2> /dev/null || true; fi
  if [ -n "${private_manager_launcher:-}" ]; then
    if wait_until private_manager_has_ended; then
      wait "$private_manager_launcher" 2> /dev/null || true
    else
      echo "the private manager's namespace did not end within 10 s" >&2
    fi
  fi
  manager=""
}
