#!/usr/bin/env bash
# The README's Slurm job array, run word for word on a one-node cluster of this test's own:
# slurmctld and slurmd started in the foreground (-D) with a slurm.conf of a scratch folder
# (auth/none and cred/none, so no munge; no cgroup plugin, no accounting), on two free ports of
# 127.0.0.1, talking to nothing else. The README's equalize.sbatch and its sbatch commands run
# over a folder of sample files; the union of the four shares' outputs must be byte for byte one
# local batch, each input in exactly one share's joblog, and the run stacked across the shares
# (their histograms summed by --table-from) byte for byte one local --stack. Both daemons are
# stopped by their PIDs at the end, whatever happened; every wait is bounded. Where the daemons
# cannot run the test fails and says why, with the end of their logs.
#
# Usage: tests/slurm_test.sh BMPEQUALIZE   (as CTest runs it: the program to put on PATH)
#        tests/slurm_test.sh --commands    (prints the README's sbatch commands, one a line)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
readme=$root/README.md

# The job script: the README's code block that starts with #!/bin/bash and holds #SBATCH lines,
# its indent taken off.
script_of_readme() {
    awk '/^    #!\/bin\/bash$/ {inside = 1}
         inside && /^[^ ]/ {exit}
         inside {sub(/^    /, ""); print}' "$readme"
}

# The README's sbatch commands, in order, without their comments.
commands_of_readme() {
    sed -n 's/^    \(sbatch .*\|jobid=$(sbatch .*\)$/\1/p' "$readme" | sed -E 's/[[:space:]]+# .*$//'
}

if [ "${1-}" = --commands ]; then
    commands_of_readme
    exit 0
fi
[ $# -eq 1 ] || {
    echo "Usage: tests/slurm_test.sh BMPEQUALIZE | --commands" >&2
    exit 2
}
bmpequalize=$(realpath "$1")

fail() {
    echo "slurm test: FAILED: $*" >&2
    exit 1
}

# The daemons live in /usr/sbin, which a user's PATH may leave out.
program() {
    local found
    found=$(PATH="$PATH:/usr/sbin:/sbin" command -v "$1") ||
        fail "$1 is not installed: apt-get install slurmctld slurmd slurm-client (TEST_PACKAGES of scripts/deps.sh)"
    echo "$found"
}
slurmctld=$(program slurmctld)
slurmd=$(program slurmd)
for client in sbatch squeue scontrol scancel sinfo; do program "$client" >/dev/null; done
[ -n "$(script_of_readme)" ] || fail "README.md shows no job script (#!/bin/bash with #SBATCH)"
[ "$(commands_of_readme | wc -l)" -ge 1 ] || fail "README.md shows no sbatch command"

work=$(mktemp -d "${TMPDIR:-/tmp}/histview-slurm-XXXXXX")
pids=()

# Cancels what is left of the jobs, stops both daemons by their PIDs (SIGTERM, then SIGKILL after
# ten seconds), and removes the scratch folder, or keeps it and shows the logs on a failure.
cleanup() {
    local status=$? pid
    if [ ${#pids[@]} -gt 0 ]; then
        local jobs
        jobs=$(timeout 10 squeue -h -o %A 2>/dev/null || true)
        # shellcheck disable=SC2086
        [ -z "$jobs" ] || timeout 10 scancel $jobs 2>/dev/null || true
        for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
        for pid in "${pids[@]}"; do
            for _ in $(seq 100); do
                kill -0 "$pid" 2>/dev/null || break
                sleep 0.1
            done
            kill -KILL "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
        done
    fi
    if [ $status -ne 0 ]; then
        for log in "$work"/slurmctld.log "$work"/slurmd.log "$work"/jobs/equalize-*.log; do
            [ -f "$log" ] || continue
            echo "== the end of $log" >&2
            tail -n 15 "$log" >&2
        done
        echo "slurm test: the scratch folder is kept: $work" >&2
    else
        rm -rf "$work"
    fi
    exit $status
}
trap cleanup EXIT

# A port of 127.0.0.1 that nothing listens on (a connection to it is refused).
free_port() {
    local port
    for _ in $(seq 100); do
        port=$((20000 + RANDOM % 40000))
        [ "$port" != "${1-}" ] || continue
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            echo "$port"
            return
        fi
    done
    fail "no free port on 127.0.0.1"
}
controller_port=$(free_port)
node_port=$(free_port "$controller_port")
user=$(id -un)
cpus=$(nproc)
mkdir -p "$work/state" "$work/spool" "$work/jobs"
cat >"$work/slurm.conf" <<EOF
ClusterName=histview
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$controller_port
SlurmdPort=$node_port
AuthType=auth/none
CredType=cred/none
SlurmUser=$user
SlurmdUser=$user
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
MailProg=/bin/true
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
ReturnToService=2
MinJobAge=600
NodeName=localhost NodeAddr=127.0.0.1 CPUs=$cpus State=UNKNOWN
PartitionName=test Nodes=localhost Default=YES MaxTime=10 State=UP
EOF
export SLURM_CONF=$work/slurm.conf
echo "-- slurmctld on 127.0.0.1:$controller_port, slurmd on 127.0.0.1:$node_port, $cpus CPUs"
"$slurmctld" -D -f "$SLURM_CONF" >"$work/slurmctld.out" 2>&1 &
pids+=($!)
# slurmd initializes its cgroup plugin whatever the config says, and needs a cgroup filesystem
# at /sys/fs/cgroup, which a bare chroot (a fresh CI root) may lack. It then runs in a mount
# namespace of its own, which ends with it, holding what its plugin takes: the v1 layout (a tmpfs
# with the named systemd hierarchy, which a kernel of v1 and v2 controllers asks for), else
# cgroup2. unshare and sh exec, so its PID stays slurmd's.
cgroups='mount -t tmpfs cgroup /sys/fs/cgroup && mkdir /sys/fs/cgroup/systemd &&
    mount -t cgroup -o none,name=systemd cgroup /sys/fs/cgroup/systemd ||
    { umount -l /sys/fs/cgroup 2>/dev/null; mount -t cgroup2 none /sys/fs/cgroup; }'
if mountpoint -q /sys/fs/cgroup; then
    "$slurmd" -D -f "$SLURM_CONF" -N localhost >"$work/slurmd.out" 2>&1 &
else
    unshare --mount --propagation private sh -c "{ $cgroups; } && exec \"\$0\" \"\$@\"" \
        "$slurmd" -D -f "$SLURM_CONF" -N localhost >"$work/slurmd.out" 2>&1 &
fi
pids+=($!)

# The node is up once the controller reports it idle; a daemon that ends before is a failure
# with its reason.
deadline=$((SECONDS + 60))
until [ "$(timeout 5 sinfo -h -n localhost -o %T 2>/dev/null || true)" = idle ]; do
    for i in 0 1; do
        if ! kill -0 "${pids[i]}" 2>/dev/null; then
            name=$([ "$i" = 0 ] && echo slurmctld || echo slurmd)
            fail "$name could not start: $(grep -h -iE 'error|fatal' "$work/$name.out" | tail -n 3)"
        fi
    done
    [ $SECONDS -lt $deadline ] || fail "the node is not idle after 60 s: $(sinfo -h -o '%T %E' 2>&1)"
    sleep 0.5
done

echo "-- the sample files"
scans=$work/jobs/scans
mkdir -p "$scans/photos" "$scans/gray/deeper"
cp "$root/data/tavi.bmp" "$scans/tavi.bmp"
cp "$root/data/dune.jpg" "$scans/photos/dune.jpg"
"$bmpequalize" --method clahe "$root/data/dune.jpg" "$scans/photos/dune-clahe.png"
"$bmpequalize" --color --method exact "$root/data/dune.jpg" "$scans/photos/dune-exact.ppm"
"$bmpequalize" --color --method clahe --tiles 3x2 "$root/data/dune.jpg" "$scans/photos/dune-3x2.bmp"
"$bmpequalize" --format pgm --method clahe --clip 4 "$root/data/tavi.bmp" "$scans/gray/tavi.pgm"
"$bmpequalize" --method exact "$root/data/tavi.bmp" "$scans/gray/tavi-exact.png"
"$bmpequalize" --method clahe --tiles 4x4 "$root/data/tavi.bmp" "$scans/gray/deeper/tavi.png"
"$bmpequalize" --method clahe --tiles 2x7 "$root/data/tavi.bmp" "$scans/gray/deeper/tavi-2x7.bmp"
echo "not an image" >"$scans/gray/notes.txt"

echo "-- the README's job script and commands, word for word"
cd "$work/jobs"
script_of_readme >equalize.sbatch
export PATH="$(dirname "$bmpequalize"):$PATH"
while IFS= read -r command; do
    echo "\$ $command"
    eval "$command" || fail "'$command' fails"
done <<<"$(commands_of_readme)"

deadline=$((SECONDS + 180))
while [ -n "$(timeout 5 squeue -h -o %i 2>/dev/null || echo pending)" ]; do
    [ $SECONDS -lt $deadline ] || fail "the jobs have not ended after 180 s: $(squeue 2>&1)"
    sleep 0.5
done
states=$(scontrol -o show job | grep -o 'JobState=[A-Z_]*' | sort | uniq -c)
echo "$states"
! grep -v 'JobState=COMPLETED' <<<"$states" || fail "a task did not complete"
[ "$(grep -c . <<<"$states")" -eq 1 ] || fail "no job ran"

echo "-- the shares against one local batch"
"$bmpequalize" --quiet -r --outdir local scans 2>local.log
"$bmpequalize" --quiet --stack -r --outdir local-stacked scans 2>local-stacked.log
diff -r local equalized || fail "the union of the shares' outputs is not the local batch"
diff -r local-stacked stacked || fail "the stacked shares are not the local --stack"
files=$(find scans -type f | wc -l)
inputs=$(grep -hv '^input	' joblog-*.tsv | cut -f 1)
[ "$(wc -l <<<"$inputs")" -eq "$files" ] || fail "$(wc -l <<<"$inputs") joblog rows, $files inputs"
duplicates=$(sort <<<"$inputs" | uniq -d)
[ -z "$duplicates" ] || fail "inputs in more than one share: $duplicates"
for k in 0 1 2 3; do
    grep -q ' written, ' "equalize-$k.log" || fail "task $k printed no summary"
done
echo "slurm test: passed ($files files in 4 shares, each way)"
