#!/usr/bin/env bash
# The demo: the reference central platform on a demo release, and the
# installer in a sandbox system root against it. Without a display the
# installer runs offscreen and the screenshots land in the folder printed
# at the end.
#
# As root, with WireGuard (wg, wireguard-go) and MariaDB installed, the demo
# installs a real school server: the platform runs in a "central" network
# namespace, the window and the installation it starts in a "school" one
# (real tunnel, real database, the server program as a service, acceptance
# in both directions). Then a teacher's workstation joins the same school
# network ("workstation" namespace, a system root of its own) and installs
# two programs from the command line, finding the school through the
# central platform and the server's pinned identity on the LAN. Everything
# started is stopped at the end; --keep leaves the namespaces and services
# running for a look around.
#
#   run-demo.sh BUILD_DIR [--keep]
#
# KORVANE_DEMO_DIR, KORVANE_DEMO_NETNS_PREFIX and KORVANE_DEMO_SHOTS move the
# real installation's files, namespaces and screenshots (tests run it beside
# a demo); KORVANE_CENTRAL_RELEASE serves a release built before.
# KORVANE_DEMO_UPGRADE=0 leaves out the school's upgrade and restore after
# the workstation (the tests that need only the installation).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?BUILD_DIR}" && pwd)
keep=${2:-}
demo="$build/demo"
work="$demo/central"
root="$demo/system-root"
shots="$demo/screenshots"
port=${KORVANE_DEMO_PORT:-18443}
export KORVANE_DEMO_KEY="KORVANEDEMOSZKOLA2025ABCD"
export KORVANE_DEMO_EMAIL="sekretariat@demo.korvane.pl"
export KORVANE_DEMO_PIN="482913"
# The demo school's teacher (the platform's school panel and the school server know them).
export KORVANE_DEMO_TEACHER="nauczyciel.demo"
export KORVANE_DEMO_TEACHER_PASSWORD="Lekcja-2025"

real_installation() {
  [ "$(id -u)" = 0 ] || return 1
  local tool
  for tool in ip wg wireguard-go mariadbd mariadb-install-db; do
    command -v "$tool" >/dev/null || return 1
  done
}

if real_installation; then
  # The seams of a root process must name what only root can change: the
  # demo's files live in a root-owned folder, not in the build folder.
  demo=${KORVANE_DEMO_DIR:-/var/tmp/korvane-demo}
  root="$demo/system-root"
  shots=${KORVANE_DEMO_SHOTS:-$build/demo/screenshots}
  state="$demo/netns"
  namespaces="$here/../netns/setup-namespaces.sh"
  export KORVANE_NETNS_PREFIX=${KORVANE_DEMO_NETNS_PREFIX:-korvane-demo}
  bash "$namespaces" down "$state" >/dev/null 2>&1 || true
  rm -rf "$demo" "$shots"
  # Root's own (nobody else may change it), and passable: the database
  # server runs as its own account below it.
  mkdir -p -m 711 "$demo"
  chmod 711 "$demo"
  mkdir -p "$root" "$shots"
  bash "$namespaces" up "$state" >/dev/null
  stop() {
    if [ "$keep" = "--keep" ]; then
      local spaces="$KORVANE_NETNS_PREFIX-school, $KORVANE_NETNS_PREFIX-central" host
      if [ -f "$state/hosts" ]; then
        while read -r host; do spaces+=", $KORVANE_NETNS_PREFIX-$host"; done < "$state/hosts"
      fi
      echo "Zostawiono działające przestrzenie: $spaces."
      echo "Zatrzymanie: KORVANE_NETNS_PREFIX=$KORVANE_NETNS_PREFIX bash $namespaces down $state"
    else
      # Every process of both namespaces (the platform, the tunnels, the
      # database, the server) ends with them.
      bash "$namespaces" down "$state"
    fi
  }
  trap stop EXIT

  # ---- the workstation -----------------------------------------------------
  # A teacher's computer on the school network: its own namespace and system
  # root (another computer), the programs installed from the command line
  # with the key and the teacher's login and password on standard input.
  workstation_demo() {
    local ws_root="$demo/workstation-root" address status=0
    address=$(bash "$namespaces" add-host "$state" workstation 3)
    mkdir -p "$ws_root/window"
    echo
    echo "Stanowisko nauczyciela (przestrzeń $KORVANE_NETNS_PREFIX-workstation, $address):" \
      "KorvaneSETUP.exe --install-programs KorvaneTCR,KorvaneBRD"
    # The window's walk and its secrets stay out of this run's environment.
    (cd "$ws_root/window" &&
      printf '%s\n' "$KORVANE_DEMO_KEY" "$KORVANE_DEMO_TEACHER" "$KORVANE_DEMO_TEACHER_PASSWORD" |
      env -u KORVANE_SETUP_DEMO_WALK -u KORVANE_DEMO_INSTALL -u KORVANE_DEMO_KEY -u KORVANE_DEMO_EMAIL \
        -u KORVANE_DEMO_PIN -u KORVANE_DEMO_TEACHER -u KORVANE_DEMO_TEACHER_PASSWORD KORVANE_SYSTEM_ROOT="$ws_root" \
        bash "$namespaces" exec "$state" workstation "$build/KorvaneSETUP.exe" \
        --install-programs KorvaneTCR,KorvaneBRD) || status=$?
    echo
    echo "Zainstalowano na stanowisku $KORVANE_NETNS_PREFIX-workstation (system testowy $ws_root):"
    local folder profile link
    for folder in "$ws_root"/Users/*/AppData/Local/KORVANE/Korvane*/; do
      [ -d "$folder" ] && echo "  program: $folder"
    done
    for profile in "$ws_root"/Users/*/AppData/Local/KORVANE/schools/*.ini; do
      [ -f "$profile" ] && echo "  profil szkoły: $profile (serwer $(sed -n 's/^url=//p' "$profile" | head -n 1))"
    done
    for link in "$ws_root"/Users/*/Desktop/*.desktop; do
      [ -f "$link" ] && echo "  skrót: $link"
    done
    if [ "$status" != 0 ]; then
      echo "Instalacja programów na stanowisku nie powiodła się (kod wyjścia $status); dziennik: $ws_root/window/logs"
    fi
  }
  # ---- end of the workstation ----------------------------------------------

  # ---- the workstation after the school's upgrade ----------------------------
  # On the teacher's computer BRD asks the installer for its own update;
  # then the setup window of the school's new release starts, and its
  # start-up maintenance brings the remaining programs to the new release
  # without any login (pictured offscreen; the walk prints the
  # maintenance's own account of each program).
  workstation_maintenance_demo() {
    local ws_root="$demo/workstation-root" installer=$1 status=0 brd receipt school
    # BRD asks for its own update as a desktop program does at its start:
    # the installer's --update-program signals it over its socket, updates
    # it from the school's new release and starts it again.
    brd=$(compgen -G "$ws_root/Users/*/AppData/Local/KORVANE/KorvaneBRD/KorvaneBRD.exe" | head -n 1)
    receipt="$(dirname "$brd")/.korvane-installation.json"
    school=$(basename "$(compgen -G "$ws_root/Users/*/AppData/Local/KORVANE/schools/*.ini" | head -n 1)" .ini)
    echo
    echo "Stanowisko nauczyciela po aktualizacji szkoły: KorvaneBRD.exe prosi o własną aktualizację" \
      "(KorvaneSETUP.exe --update-program):"
    (cd "$ws_root/window" &&
      env -u KORVANE_SETUP_DEMO_WALK -u KORVANE_DEMO_KEY -u KORVANE_DEMO_PIN -u KORVANE_DEMO_TEACHER_PASSWORD \
        KORVANE_SYSTEM_ROOT="$ws_root" QT_QPA_PLATFORM=offscreen \
        bash "$namespaces" exec "$state" workstation "$brd" --ask-update "$installer" --school-id "$school" \
        --exit-after 60000 --record "$demo/workstation-brd.jsonl") || status=$?
    for _ in $(seq 1 600); do
      grep -q '"version":"0.9.10"' "$receipt" 2>/dev/null && pgrep -f "KorvaneBRD.exe --skip-startup-update" >/dev/null &&
        break
      sleep 0.1
    done
    if grep -q '"update-exit"' "$demo/workstation-brd.jsonl" 2>/dev/null && grep -q '"version":"0.9.10"' "$receipt"; then
      echo "  KorvaneBRD zamknął się na sygnał, zainstalowano 0.9.10 i uruchomiono go ponownie:" \
        "$(pgrep -af "KorvaneBRD.exe --skip-startup-update" | head -n 1)"
    else
      echo "  KorvaneBRD nie został zaktualizowany (kod $status); zapis programu: $demo/workstation-brd.jsonl"
      status=1
    fi
    [ "$status" = 0 ] || return "$status"
    echo
    echo "Stanowisko nauczyciela: okno instalatora 0.9.10, konserwacja bez logowania:"
    (cd "$ws_root/window" &&
      env -u KORVANE_DEMO_INSTALL -u KORVANE_DEMO_KEY -u KORVANE_DEMO_EMAIL -u KORVANE_DEMO_PIN \
        -u KORVANE_DEMO_TEACHER -u KORVANE_DEMO_TEACHER_PASSWORD -u KORVANE_DEMO_TABLET -u KORVANE_DEMO_WIFI \
        -u KORVANE_DEMO_SCHOOL_LIFE KORVANE_SYSTEM_ROOT="$ws_root" KORVANE_SETUP_DEMO_WALK="$shots/stanowisko" \
        bash "$namespaces" exec "$state" workstation "$installer") || status=$?
    [ "$status" = 0 ] || echo "Konserwacja stanowiska nie powiodła się (kod $status); dziennik: $ws_root/window/logs"
    return "$status"
  }
  # ---- end of the workstation after the school's upgrade ---------------------

  # ---- the school's upgrade and restore ------------------------------------
  # The platform publishes the newer release; on the school server the
  # window of its current installer (as a person downloads it) logs the
  # teacher in, upgrades the school with a return point (approved with the
  # school's account) and pictures it. A row is written in the new schema;
  # a second start restores the point with the database, and the row is gone
  # from the live database and kept in the dump that secured the state
  # before the restore.
  school_sql() {
    KORVANE_SYSTEM_ROOT="$root" bash "$namespaces" exec "$state" school "$build/tools/demo/korvane-demo-sql" \
      "$root/ProgramFiles/KORVANE" school_123456 "$1"
  }
  school_life_window() {
    (cd "$root/window" && KORVANE_DEMO_SCHOOL_LIFE=$1 KORVANE_DEMO_SCHOOL_RSPO=123456 \
      KORVANE_DEMO_SCHOOL_PASSWORD=Szkola-Demo-2025 "${window[@]}" "$2")
  }
  school_life_demo() {
    local installer listing row status=0
    # The installer of the release about to be published, as the school downloads it.
    listing=$(sed -n 's/.*"file": *"\(releases\/0\.9\.10\/[^"]*KorvaneSETUP[^"]*\)".*/\1/p' \
      "$demo/central/downloads/next/stable.json" | head -n 1)
    [ -n "$listing" ] || { echo "Wydanie 0.9.10 nie czeka na publikację (brak next/stable.json)."; return 1; }
    bash "$namespaces" exec "$state" central curl -sf -X POST --data-binary '{"channel":"stable","version":"0.9.10"}' \
      http://127.0.0.1:8789/admin/publish >/dev/null
    installer="$demo/school-installer/KorvaneSETUP.exe"
    mkdir -p -m 700 "$demo/school-installer"
    install -m 755 "$demo/central/downloads/$listing" "$installer"
    echo
    echo "Wydanie 0.9.10 opublikowane; aktualizacja szkoły w oknie instalatora tego wydania ($listing," \
      "przestrzeń $KORVANE_SCHOOL_NS):"
    school_life_window upgrade "$installer" || status=$?
    [ "$status" = 0 ] || { echo "Aktualizacja szkoły nie powiodła się (kod $status)."; return "$status"; }
    workstation_maintenance_demo "$installer" || status=$?
    [ "$status" = 0 ] || return "$status"
    school_sql "INSERT INTO klasy (nazwa) VALUES ('po-aktualizacji'); INSERT INTO frekwencja (uczen_id, dzien) VALUES (1, '2026-12-14');"
    echo "Zapisano w nowym schemacie: klasa 'po-aktualizacji', wiersze tabeli frekwencja:" \
      "$(school_sql "SELECT COUNT(*) FROM frekwencja;")"
    echo
    echo "Przywracanie punktu powrotu z bazą (okno instalatora):"
    school_life_window restore "$installer" || status=$?
    [ "$status" = 0 ] || { echo "Przywracanie nie powiodło się (kod $status)."; return "$status"; }
    row=$(school_sql "SELECT COUNT(*) FROM klasy WHERE nazwa='po-aktualizacji';")
    echo "Po przywróceniu: klasa 'po-aktualizacji' w bazie: $row; tabela frekwencja:" \
      "$(school_sql "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema='school_123456' AND table_name='frekwencja';")"
    local dump
    for dump in "$root"/ProgramData/KorvaneSETUP/bootstrap/updates/*/backup/KORVANE/KorvaneDB/school-backup.sql.gz; do
      # Counted whole: grep -q would end zcat early, which pipefail takes for a failure.
      if [ -f "$dump" ] && [ "$(zcat "$dump" | grep -c "po-aktualizacji")" != 0 ]; then
        echo "  zabezpieczony stan sprzed przywrócenia (z tą klasą): $dump"
      fi
    done
  }
  # ---- end of the school's upgrade and restore ------------------------------
  # shellcheck disable=SC1091
  . "$state/netns.env"
  KORVANE_CENTRAL_WG_PUBLIC_KEY=$KORVANE_CENTRAL_WG_PUBLIC_KEY KORVANE_CENTRAL_WG_ENDPOINT=$KORVANE_CENTRAL_WG_ENDPOINT \
    bash "$here/start-central.sh" --prepare "$build" "$demo/central" >/dev/null
  bash "$namespaces" start-central "$state" "$build" "$demo/central/central-data.json" \
    "$demo/central/downloads" "$demo/central/pki" >/dev/null
  echo "Platforma centralna (demo) działa w przestrzeni $KORVANE_CENTRAL_NS: https://$KORVANE_CENTRAL_IP"
  echo "  klucz szkoły: $KORVANE_DEMO_KEY, e-mail: $KORVANE_DEMO_EMAIL, PIN: $KORVANE_DEMO_PIN"

  # ---- the tablet ----------------------------------------------------------
  # A reference BOOXDrop tablet in a "tablet" host of the school LAN that
  # installs the app as soon as it arrives and then announces itself to the
  # school server (its plain port, the first of the installation's ports);
  # the school server learns the demo teacher as the school panel would hand
  # them over. The walk prepares this tablet after the installation.
  start_demo_tablet() {
    local octet=40 wifi="Szkoła-Demo" address
    address=$(bash "$namespaces" add-host "$state" tablet "$octet")
    mkdir -p -m 700 "$root/ProgramData/KorvaneSRV"
    (umask 077; printf '{"teachers":[{"login":"%s","password":"%s","active":true}]}\n' \
      "$KORVANE_DEMO_TEACHER" "$KORVANE_DEMO_TEACHER_PASSWORD" > "$root/ProgramData/KorvaneSRV/teachers.json")
    mkdir -p "$demo/tablet"
    bash "$namespaces" exec "$state" tablet "$build/tools/booxdrop/booxdrop-tablet" "$address" 8085 "$demo/tablet" \
      --register-at "http://$KORVANE_SCHOOL_IP:8787" --wifi "$wifi" >"$demo/tablet.log" 2>&1 &
    for _ in $(seq 1 100); do
      grep -q '^ready' "$demo/tablet.log" 2>/dev/null && break
      sleep 0.1
    done
    grep -q '^ready' "$demo/tablet.log" || { cat "$demo/tablet.log" >&2; echo "Tablet demonstracyjny nie wystartował." >&2; return 1; }
    export KORVANE_DEMO_TABLET=$octet KORVANE_DEMO_WIFI=$wifi
    echo "Tablet BOOXDrop (demo) działa w przestrzeni $KORVANE_NETNS_PREFIX-tablet: http://$address:8085, sieć $wifi"
  }
  start_demo_tablet
  # ---- end of the tablet ---------------------------------------------------

  export KORVANE_SYSTEM_ROOT="$root"
  export KORVANE_NET_CONFIG="$state/net-config.json"
  window=(bash "$namespaces" exec "$state" school)
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    export QT_QPA_PLATFORM=offscreen
    export KORVANE_SETUP_DEMO_WALK="$shots"
    export KORVANE_DEMO_INSTALL=1
  fi
  echo
  echo "Okno instalatora (w przestrzeni $KORVANE_SCHOOL_NS):"
  mkdir -p "$root/window"
  (cd "$root/window" && "${window[@]}" "$build/KorvaneSETUP.exe")
  echo
  echo "Zainstalowano w przestrzeni $KORVANE_SCHOOL_NS (system testowy $root):"
  for folder in "$root"/ProgramFiles/KORVANE/Korvane*/; do
    [ -d "$folder" ] && echo "  program: $folder"
  done
  for service in "$root"/ProgramData/KorvaneServices/*/; do
    [ -d "$service" ] && echo "  usługa: $(basename "$service")"
  done
  if [ -f "$root/ProgramFiles/KORVANE/school-installation.json" ]; then
    echo "  potwierdzenie szkoły: $root/ProgramFiles/KORVANE/school-installation.json"
  fi
  if [ -f "$demo/tablet/Download/KorvaneONX.apk" ]; then
    echo "  tablet: $demo/tablet/Download/KorvaneONX.apk (sha256 $(sha256sum < "$demo/tablet/Download/KorvaneONX.apk" | cut -d' ' -f1))"
  fi
  workstation_demo
  # Walked only where the window walks itself; with a display the person
  # upgrades and restores from the window's own buttons.
  if [ "${KORVANE_DEMO_UPGRADE:-1}" != 0 ] && [ -n "${KORVANE_SETUP_DEMO_WALK:-}" ]; then
    school_life_demo
  fi
  if compgen -G "$shots/*.png" >/dev/null; then
    echo "Zrzuty ekranu: $shots"
  fi
  exit 0
fi

bash "$here/start-central.sh" --stop "$work" >/dev/null 2>&1 || true
rm -rf "$root" "$shots"
mkdir -p "$root" "$shots"
bash "$here/start-central.sh" "$build" "$work" "$port"
trap 'bash "$here/start-central.sh" --stop "$work"' EXIT

export KORVANE_SYSTEM_ROOT="$root"
export KORVANE_NET_CONFIG="$work/net-config.json"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  # Nobody can answer a window here: the same steps are walked offscreen.
  export QT_QPA_PLATFORM=offscreen
  export KORVANE_SETUP_DEMO_WALK="$shots"
fi

echo
echo "Okno instalatora:"
"$build/KorvaneSETUP.exe"
echo
echo "System testowy: $root"
if compgen -G "$shots/*.png" >/dev/null; then
  echo "Zrzuty ekranu: $shots"
fi
echo "Prawdziwa instalacja serwera szkoły wymaga uruchomienia jako root z zainstalowanymi wg, wireguard-go i MariaDB" \
  "(przestrzenie sieciowe, tunel i baza); ten pokaz zatrzymał się na kontroli komputera."
