# box.sh: boots a minimal Debian with a real systemd under systemd-nspawn, to try the
# package the way it lives: units started by systemd as their users, drop-ins, upgrade,
# remove and purge. Sourced by tests/box/run.sh.
#   box_can_run              why the machine cannot boot a box (empty when it can)
#   box_cache KIND           the pristine root of KIND (chrony or ntpsec), made once
#   box_boot NAME KIND       a copy of the root booted as NAME, with no network of its own
#   box_exec NAME cmd...     a command in all of the box's namespaces
#   box_stop NAME            a clean power-off, then the copy goes
# Found on these machines: machinectl and systemctl -M cannot reach the box (it is
# driven with nsenter); nspawn needs --register=no --keep-unit and each box a cgroup of
# its own; nspawn drops CAP_SYS_TIME, so chronyd runs with -x (a drop-in of the box's).
BOX_BASE=${QUORVEL_BOX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quorvel-box}
BOX_CG=/sys/fs/cgroup
BOX_SOURCES=/etc/apt/sources.list.d/debian.sources
[ -f "$BOX_SOURCES" ] || BOX_SOURCES=/etc/apt/sources.list
# What the headless package needs at run time is in the root, so that installing it
# needs no network: a dependency the package should not have makes the install fail.
BOX_LIBS=console-setup-linux,libchafa0,libmicrohttpd12,libmosquitto1,libpng16-16,libncursesw6,libtinfo6,zlib1g,libsystemd0,libjs-dygraphs,libstdc++6
BOX_COMMON=systemd,systemd-sysv,dbus,procps,logrotate,$BOX_LIBS

box_can_run() {
  [ "$(id -u)" -eq 0 ] || { echo "not root"; return; }
  command -v systemd-nspawn >/dev/null || { echo "no systemd-nspawn (systemd-container)"; return; }
  command -v mmdebstrap >/dev/null || { echo "no mmdebstrap"; return; }
  [ -d "$BOX_CG/unified" ] || [ -f "$BOX_CG/cgroup.controllers" ] || { echo "no cgroup hierarchy for a box"; return; }
  [ -f "$BOX_SOURCES" ] || { echo "no apt sources to make a root from"; return; }
}

box_cache() {  # KIND: chrony (chrony, the default time service) or ntpsec (ntpd and ntpq)
  local kind=$1 inc root
  case $kind in
    chrony) inc=$BOX_COMMON,chrony ;;
    ntpsec) inc=$BOX_COMMON,ntpsec,ntpsec-ntpdate ;;
  esac
  # The root is made again when what it holds changes.
  root=$BOX_BASE/$kind-$(echo "$inc" | md5sum | cut -c1-8)
  if [ ! -e "$root/.done" ]; then
    rm -rf "$root"; mkdir -p "$BOX_BASE"
    mmdebstrap -q --variant=minbase --include="$inc" bookworm "$root" "$BOX_SOURCES" >"$root.log" 2>&1 ||
      { cat "$root.log"; return 1; }
    rm -f "$root/etc/hostname"
    if [ "$kind" = chrony ]; then
      mkdir -p "$root/etc/systemd/system/chrony.service.d"
      printf '[Unit]\nConditionCapability=\n[Service]\nExecStart=\nExecStart=!/usr/sbin/chronyd $DAEMON_OPTS -x\n' \
        >"$root/etc/systemd/system/chrony.service.d/zz-nspawn.conf"
      # No servers from the network: the box has none.
      sed -i 's/^pool /#pool /' "$root/etc/chrony/chrony.conf"
    else
      mkdir -p "$root/etc/systemd/system/ntpsec.service.d"
      printf '[Unit]\nConditionCapability=\n' >"$root/etc/systemd/system/ntpsec.service.d/zz-nspawn.conf"
      sed -i 's/^pool /#pool /; s/^server /#server /' "$root/etc/ntpsec/ntp.conf"
    fi
    touch "$root/.done"
  fi
  echo "$root"
}

box_leader() { cat "$BOX_BASE/run/$1/leader"; }

box_boot() {  # NAME KIND [extra nspawn args]
  local n=$1 kind=$2; shift 2
  local d=$BOX_BASE/run/$n root
  root=$(box_cache "$kind") || return 1
  rm -rf "$d"; mkdir -p "$d"
  cp -a --reflink=auto "$root" "$d/root"
  mkdir -p "$BOX_CG/systemd/quorvel-box-$n" "$BOX_CG/unified/quorvel-box-$n" 2>/dev/null || true
  ( for h in systemd unified; do
      [ -d "$BOX_CG/$h/quorvel-box-$n" ] && echo $BASHPID >"$BOX_CG/$h/quorvel-box-$n/cgroup.procs"
    done
    exec systemd-nspawn -q -b -D "$d/root" -M "qbox-$n" --register=no --keep-unit --console=pipe \
      --private-network "$@"
  ) >"$d/console.log" 2>&1 </dev/null &
  local p=$!
  echo $p >"$d/nspawn.pid"
  for _ in $(seq 200); do  # the leader is nspawn's child once it has become systemd
    local c; c=$(awk '{print $1}' /proc/$p/task/$p/children 2>/dev/null)
    if [ -n "$c" ] && [ "$(cat /proc/$c/comm 2>/dev/null)" = systemd ]; then echo $c >"$d/leader"; break; fi
    kill -0 $p 2>/dev/null || { cat "$d/console.log"; return 1; }
    sleep 0.1
  done
  [ -s "$d/leader" ] || { echo "box $n: systemd did not start"; return 1; }
  for _ in $(seq 200); do box_exec "$n" test -S /run/systemd/private 2>/dev/null && break; sleep 0.1; done
  local st; st=$(timeout 90 nsenter -t "$(box_leader "$n")" -a systemctl is-system-running --wait 2>/dev/null || true)
  [ "$st" = running ] || [ "$st" = degraded ] || { echo "box $n: $st"; cat "$d/console.log"; return 1; }
}

box_exec() {  # NAME cmd...: in all the box's namespaces, with a clean environment
  local n=$1; shift
  nsenter -t "$(box_leader "$n")" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root TERM=dumb LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}

box_stop() {  # NAME: nspawn turns SIGTERM into a clean power-off
  local n=$1 d=$BOX_BASE/run/$1 p
  [ -f "$d/nspawn.pid" ] || return 0
  p=$(cat "$d/nspawn.pid")
  kill -TERM "$p" 2>/dev/null || true
  for _ in $(seq 300); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
  # A box that did not power off in time goes with its init (the whole namespace).
  local l; l=$(cat "$d/leader" 2>/dev/null || true)
  if kill -0 "$p" 2>/dev/null || { [ -n "$l" ] && kill -0 "$l" 2>/dev/null; }; then
    [ -n "$l" ] && kill -KILL "$l" 2>/dev/null
    kill -KILL "$p" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || { [ -n "$l" ] && kill -0 "$l" 2>/dev/null; } || break; sleep 0.1; done
  fi
  for h in systemd unified; do
    find "$BOX_CG/$h/quorvel-box-$n" -depth -type d -exec rmdir {} + 2>/dev/null || true
  done
  rm -rf "$d"
}
