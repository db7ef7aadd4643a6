# Shared by the bench/run_*.sh drivers (sourced, not run).

PY=/usr/bin/python3  # Debian's interpreter: the one python3-botocore belongs to

die() { echo "error: $*" >&2; exit 1; }

# Configures (once) and builds the given targets in Release without sanitizers.
build_targets() {
  [ -x "$PY" ] || die "$PY not found (install python3-botocore: scripts/install-deps)"
  if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_SANITIZE=OFF \
      -DQM_BUILD_BENCH=ON -DQM_BUILD_TESTS=OFF >/dev/null || die "cmake configure of $BUILD_DIR failed"
  fi
  cmake --build "$BUILD_DIR" -j "$(nproc)" --target "$@" || die "build of $* failed"
}

# start_fake_aws SCENARIO WORKDIR [server flags...]
# Starts tools/fake_aws/server.py on a free port; sets FAKE_PID and FAKE_PORT.
# Exits with the server's own messages when it does not come up.
start_fake_aws() {
  local scenario=$1 work=$2
  shift 2
  local port_file="$work/fake_aws.port" log="$work/fake_aws.log"
  rm -f "$port_file"
  "$PY" "$ROOT/tools/fake_aws/server.py" --scenario "$scenario" --port 0 --port-file "$port_file" "$@" \
    >"$log" 2>&1 &
  FAKE_PID=$!
  trap stop_fake_aws EXIT
  local waited=0 limit=$((${FAKE_START_TIMEOUT:-120} * 10))
  while [ ! -s "$port_file" ]; do
    if ! kill -0 "$FAKE_PID" 2>/dev/null; then
      local rc=0
      wait "$FAKE_PID" 2>/dev/null || rc=$?
      echo "error: the fake AWS endpoint exited before it was ready (exit status $rc); its log ($log):" >&2
      sed 's/^/  /' "$log" >&2
      FAKE_PID=
      exit 1
    fi
    [ "$waited" -lt "$limit" ] || { cat "$log" >&2; die "the fake AWS endpoint did not start within ${FAKE_START_TIMEOUT:-120} s"; }
    sleep 0.1
    waited=$((waited + 1))
  done
  FAKE_PORT=$(cat "$port_file")
  [[ "$FAKE_PORT" =~ ^[0-9]+$ ]] || die "the fake AWS endpoint wrote no port to $port_file"
}

stop_fake_aws() {
  if [ -n "${FAKE_PID:-}" ]; then
    kill "$FAKE_PID" 2>/dev/null || true
    wait "$FAKE_PID" 2>/dev/null || true
    FAKE_PID=
  fi
}

# CPU seconds (user + system) the fake endpoint has used so far.
fake_aws_cpu_seconds() {
  awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$FAKE_PID/stat" 2>/dev/null || echo "?"
}

# The environment the demo scans with: the endpoint, the scenario's dummy
# keys, and none of the user's own AWS settings.
export_fake_aws_env() {
  export AWS_ENDPOINT_URL="http://127.0.0.1:$FAKE_PORT"
  export AWS_ACCESS_KEY_ID=AKIAQUILLMEREDEMO01
  export AWS_SECRET_ACCESS_KEY=demo-secret-key-not-a-real-one
  export AWS_REGION=us-east-1
  export AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null AWS_EC2_METADATA_DISABLED=true
  unset AWS_PROFILE AWS_DEFAULT_PROFILE AWS_SESSION_TOKEN AWS_SECURITY_TOKEN
}

machine_line() {
  echo "machine: $(nproc) CPUs ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'))," \
       "$(uname -sr), $(date -u '+%Y-%m-%d %H:%M UTC')"
}
