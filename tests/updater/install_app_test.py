"""The installation as a user meets it: the real application, copied into an
installed Velquin.app folder, asked from its settings page to install the
release a local HTTPS server publishes.

    python3 install_app_test.py --app PATH --signing-key PEM [--driver PATH]

Run under Xvfb. The server has a certificate authority of the test's own,
which the app is told to trust (VELQUIN_RELEASE_CA_FILE); VELQUIN_RELEASE_SERVER
points the app at the server. Releases are the same executable with a marker
file, packed as tar.gz and signed with --signing-key, the private half of the
key this build trusts, or with a key made here. Every refused release leaves
the installed folder byte for byte as it was; a good one is swapped in once
the app has ended, and the new executable is started from the installed
place.
"""

import argparse
import hashlib
import io
import json
import os
import shutil
import signal
import ssl
import stat
import subprocess
import sys
import tarfile
import tempfile
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support", "webdriver"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from velquin_webdriver import PATIENCE_S, Checks, Driver, WebDriverError, expect, open_page, wait_until  # noqa: E402
import http_server  # noqa: E402

PAGE = "velquin://localhost/settings.html"
FOREIGN = "A assinatura da atualização não corresponde ao desenvolvedor do Velquin."
UP_TO_DATE = "Você já está na versão mais recente (0.3.2)."
RESTARTING = "Atualização verificada. O Velquin vai reiniciar."
ASSET = "Velquin-linux-x86_64.tar.gz"

INVOKE = """
const [name, args, done] = arguments;
window.__VELQUIN__.invoke(name, args).then(
  (value) => done({ok: true, value: value}),
  (error) => done({ok: false, error: error}));
"""


# Clicks the page's install button and reports the update card once the
# header shows the restart or a failure.
SHOWS_RESTART = """
const done = arguments[0];
const $ = (id) => document.getElementById(id);
const header = $('header-update');
const look = () => {
  if (header.textContent !== 'Reiniciando…' && header.textContent !== 'Tentar de novo') return;
  observer.disconnect();
  done({status: $('update-status').textContent, header: header.textContent, disabled: header.disabled});
};
const observer = new MutationObserver(look);
observer.observe(document.body, {subtree: true, childList: true, characterData: true, attributes: true});
$('install-update').click();
"""


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


def make_certificates(folder):
    """A certificate authority and a 127.0.0.1 certificate it signed."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    ca, ca_key = os.path.join(folder, "ca.pem"), os.path.join(folder, "ca.key")
    cert, key = os.path.join(folder, "server.pem"), os.path.join(folder, "server.key")
    csr, ext = os.path.join(folder, "server.csr"), os.path.join(folder, "server.ext")
    openssl("req", "-x509", *ec, "-subj", "/CN=Velquin test authority", "-days", "1",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign",
            "-keyout", ca_key, "-out", ca)
    openssl("req", *ec, "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", csr)
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-days", "1",
            "-extfile", ext, "-out", cert)
    return ca, cert, key


def make_bundle(parent, app, marker):
    bundle = os.path.join(parent, "Velquin.app")
    os.makedirs(os.path.join(bundle, "share"))
    shutil.copy2(app, os.path.join(bundle, "velquin"))
    with open(os.path.join(bundle, "share", "marker-" + marker), "w") as f:
        f.write(marker)
    os.symlink("share/marker-" + marker, os.path.join(bundle, "marker"))
    return bundle


def pack(bundle):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as archive:
        archive.add(bundle, arcname="Velquin.app")
    return out.getvalue()


def sign(archive, version, key, scratch):
    """The image: the archive, then the key's signature for `version`."""
    message = b"Velquin-update " + version.encode() + b"\n" + hashlib.sha512(archive).digest()
    message_file, signature_file = os.path.join(scratch, "message"), os.path.join(scratch, "signature")
    with open(message_file, "wb") as f:
        f.write(message)
    openssl("pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", message_file, "-out", signature_file)
    with open(signature_file, "rb") as f:
        return archive + f.read()


def tree_digest(root):
    """Each entry's relative path with its type, mode and content or link target."""
    digest = {}
    for folder, folders, files in os.walk(root):
        for name in folders + files:
            path = os.path.join(folder, name)
            info = os.lstat(path)
            if stat.S_ISLNK(info.st_mode):
                what = "-> " + os.readlink(path)
            elif stat.S_ISREG(info.st_mode):
                with open(path, "rb") as f:
                    what = hashlib.sha256(f.read()).hexdigest()
            else:
                what = ""
            digest[os.path.relpath(path, root)] = (info.st_mode, what)
    return digest


def processes_running(executable):
    """The pids whose executable is `executable`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{entry}/exe") == executable:
                found.append(int(entry))
        except OSError:
            continue
    return found


class ReleaseServer:
    """The local HTTPS release server, and a plain HTTP one beside it."""

    def __init__(self, root, certificate, key):
        self.root = root
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(certificate, key)
        self.https, _ = http_server.start_server(
            http_server.ServerState(root),
            wrap_socket=lambda listening: context.wrap_socket(listening, server_side=True))
        self.http, _ = http_server.start_server(http_server.ServerState(root))
        self.base = f"https://127.0.0.1:{self.https.server_port}/plain"
        self.http_base = f"http://127.0.0.1:{self.http.server_port}/plain"

    def publish(self, tag, image, url=None):
        with open(os.path.join(self.root, ASSET), "wb") as f:
            f.write(image)
        manifest = {"tag": tag, "assets": [{"name": ASSET,
                                            "browser_download_url": url or f"{self.base}/{ASSET}"}]}
        with open(os.path.join(self.root, "release.json"), "w") as f:
            json.dump(manifest, f)

    def close(self):
        self.https.shutdown()
        self.http.shutdown()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--signing-key", required=True)
    parser.add_argument("--driver", default="/usr/bin/WebKitWebDriver")
    opts = parser.parse_args()

    work = tempfile.mkdtemp(prefix="velquin-install-")
    scratch = os.path.join(work, "scratch")
    served = os.path.join(work, "served")
    temporary = os.path.join(work, "tmp")
    applications = os.path.join(work, "Applications")
    for folder in (scratch, served, temporary, applications, os.path.join(work, "release")):
        os.makedirs(folder)
    ca, certificate, key = make_certificates(scratch)
    foreign_key = os.path.join(scratch, "foreign.pem")
    openssl("genpkey", "-algorithm", "ed25519", "-out", foreign_key)

    installed = make_bundle(applications, opts.app, "0.3.2")
    executable = os.path.realpath(os.path.join(installed, "velquin"))
    archive = pack(make_bundle(os.path.join(work, "release"), opts.app, "0.4.0"))
    good = sign(archive, "0.4.0", opts.signing_key, scratch)
    server = ReleaseServer(served, certificate, key)

    # Published before the app starts: the settings page's first check finds it.
    server.publish("v0.4.0", good)
    os.environ.update(VELQUIN_RELEASE_SERVER=server.base, VELQUIN_RELEASE_CA_FILE=ca, TMPDIR=temporary)
    checks = Checks()
    driver = Driver(executable, opts.driver)
    relaunched = []
    try:
        with driver as session:
            open_page(session, PAGE, "return !!window.VelquinSettings;")
            [old_pid] = wait_until("the app", lambda: processes_running(executable), PATIENCE_S)
            before = tree_digest(applications)

            def update_card():
                view = """
                    const $ = (id) => document.getElementById(id);
                    const shown = (id) => $(id).hidden ? null : $(id).textContent;
                    return {status: $('update-status').textContent, install: shown('install-update'),
                            notes: shown('release-notes'), header: shown('header-update')};
                """
                newer = {"status": "Nova versão 0.4.0 disponível (você está em 0.3.2).",
                         "install": "Atualizar para v0.4.0", "notes": "Notas da versão",
                         "header": "Atualizar v0.4.0"}
                wait_until("the page's first check", lambda: session.run(view) == newer, PATIENCE_S)
                server.publish("0.3.2", good)
                session.run("document.getElementById('check-update').click();")
                current = {"status": UP_TO_DATE, "install": None, "notes": None, "header": None}
                wait_until("the forced check", lambda: session.run(view) == current, PATIENCE_S)
            checks.check("the settings page's update card shows the release checks", update_card)

            def install():
                return session.run_async(INVOKE, "install_update", {})

            def work_folders():
                return {n for n in os.listdir(temporary) if n.startswith("velquin-update-")}

            def refused(tag, image, want, url=None):
                def check():
                    server.publish(tag, image, url)
                    reply = install()
                    expect(not reply["ok"], f"installed: {reply}")
                    error = reply["error"]
                    expect(error == want or (want.endswith(": ") and error.startswith(want)),
                           f"refused with {error!r}, want {want!r}")
                    expect(tree_digest(applications) == before, "the installed folder changed")
                    expect(processes_running(executable) == [old_pid], "the app did not keep running")
                    expect(not work_folders(), f"work folders left: {work_folders()}")
                return check

            checks.check("a release signed by another key is refused",
                         refused("0.4.0", sign(archive, "0.4.0", foreign_key, scratch), FOREIGN))
            checks.check("a truncated image is refused", refused("0.4.0", good[:len(good) // 2], FOREIGN))
            checks.check("an older release's image offered as newer is refused",
                         refused("0.4.0", sign(archive, "0.3.1", opts.signing_key, scratch), FOREIGN))
            checks.check("an image over http is refused",
                         refused("0.4.0", good, "Download falhou: ", f"{server.http_base}/{ASSET}"))
            redirect = "goto=" + urllib.parse.quote(f"{server.http_base}/{ASSET}", safe="")
            checks.check("an image redirected to http is refused",
                         refused("0.4.0", good, "Download falhou: ",
                                 f"https://127.0.0.1:{server.https.server_port}/{redirect}/{ASSET}"))

            def older_version():
                server.publish("v0.3.1", sign(archive, "0.3.1", opts.signing_key, scratch))
                reply = install()
                expect(reply["ok"], f"refused: {reply}")
                expect(reply["value"]["update_available"] is False and reply["value"]["message"] == UP_TO_DATE,
                       f"status {reply['value']}")
                expect(tree_digest(applications) == before, "the installed folder changed")
            checks.check("an older release is not installed", older_version)

            def good_release():
                server.publish("v0.4.0", good)
                # Installed as a user does it, from the page's own button; the
                # page tells the restart before the app goes.
                session.run("document.getElementById('check-update').click();")
                wait_until("the offer of the new version",
                           lambda: session.run("return !document.getElementById('install-update').hidden;"),
                           PATIENCE_S)
                try:
                    shown = session.run_async(SHOWS_RESTART)
                except WebDriverError as e:
                    shown = f"no answer before the app ended: {e}"
                expect(shown == {"status": RESTARTING, "header": "Reiniciando…", "disabled": True},
                       f"the page during the installation: {shown}")
                wait_until("the old app to end", lambda: old_pid not in processes_running(executable),
                           PATIENCE_S)

                def swapped():
                    relaunched[:] = processes_running(executable)
                    backup = os.path.join(applications, f".Velquin-backup-{old_pid}.app")
                    return relaunched and not os.path.exists(backup) and not work_folders()
                wait_until("the new executable to run from the installed place and the script to clean up",
                           swapped, PATIENCE_S)
                expect(os.path.exists(os.path.join(installed, "share", "marker-0.4.0")),
                       "the installed bundle is not the new release")
                expect(sorted(os.listdir(applications)) == ["Velquin.app"],
                       f"left beside the bundle: {os.listdir(applications)}")
                expect(os.stat(executable).st_mode & 0o777 == os.stat(opts.app).st_mode & 0o777,
                       "the executable lost its mode")
            checks.check("a good release is swapped in and its executable started", good_release)
    finally:
        for pid in relaunched:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        server.close()
        shutil.rmtree(work, ignore_errors=True)
    print(f"{checks.passed} passed, {checks.failed} failed")
    return 0 if checks.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
