"""HTTPS archive sources from Python, end to end, against loopback HTTPS
servers (tests/support/https_server.py) whose certificates come from a
throwaway CA made here with the openssl CLI. The engine trusts that CA
because SSL_CERT_FILE (or SSL_CERT_DIR) names it, set for these tests only:
archives, subdirectories, redirects, authentication failures and their
hints, bare and scoped tokens across two origins, refreshes by ETag and a
cancelled download."""

import asyncio
import hashlib
import http.client
import io
import pathlib
import shutil
import ssl
import subprocess
import sys
import tarfile

import pytest

import _vesnar
from conftest import PATIENCE, eventually, temp_entries

Package = _vesnar._Package
RefreshingPackage = _vesnar._RefreshingPackage
VesnarError = _vesnar.VesnarError

SERVER_SCRIPT = pathlib.Path(__file__).resolve().parents[3] / "tests" / "support" / "https_server.py"
PROXY_VARIABLES = ["http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"]


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """A CA for this module, a certificate it signed for 127.0.0.1, and the CA
    also as a hashed certificate directory. Returns the directory."""
    d = tmp_path_factory.mktemp("pki")
    key_options = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl(
        "req", "-x509", *key_options, "-days", "2", "-subj", "/CN=vesnar-python-test-ca",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
        "-keyout", d / "ca.key", "-out", d / "ca.pem",
    )  # fmt: skip
    (d / "server.ext").write_text(
        "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
        "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n"
    )
    openssl("req", *key_options, "-subj", "/CN=127.0.0.1", "-keyout", d / "server.key", "-out", d / "server.csr")
    openssl(
        "x509", "-req", "-days", "2", "-in", d / "server.csr", "-CA", d / "ca.pem", "-CAkey", d / "ca.key",
        "-CAcreateserial", "-extfile", d / "server.ext", "-out", d / "server.pem",
    )  # fmt: skip
    (d / "hashed").mkdir()
    shutil.copy(d / "ca.pem", d / "hashed" / "ca.pem")
    openssl("rehash", d / "hashed")
    return d


class Server:
    """https_server.py as a child process serving the files in `files`."""

    def __init__(self, pki, files):
        self.pki = pki
        self.process = subprocess.Popen(
            [sys.executable, SERVER_SCRIPT, pki / "server.pem", pki / "server.key", files],
            stdout=subprocess.PIPE,
            text=True,
        )
        first = self.process.stdout.readline()
        assert first.startswith("PORT "), first
        self.port = int(first.split()[1])
        self.origin = "https://127.0.0.1:%d" % self.port

    def url(self, path):
        return self.origin + path

    def requests(self, tag):
        """The logged requests ("METHOD PATH" and header lines) whose first
        line holds `tag`; fetched without a proxy."""
        context = ssl.create_default_context(cafile=str(self.pki / "ca.pem"))
        connection = http.client.HTTPSConnection("127.0.0.1", self.port, context=context, timeout=PATIENCE)
        try:
            connection.request("GET", "/__log")
            log = connection.getresponse().read().decode("latin-1")
        finally:
            connection.close()
        blocks = [block for block in log.split("\n\n") if block]
        return [block for block in blocks if tag in block.split("\n", 1)[0]]

    def stop(self):
        self.process.terminate()
        self.process.wait()
        self.process.stdout.close()


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    return tmp_path_factory.mktemp("files")


@pytest.fixture(scope="module")
def servers(pki, files):
    """Two servers of the same files: two origins."""
    started = [Server(pki, files), Server(pki, files)]
    yield started
    for server in started:
        server.stop()


@pytest.fixture
def server(servers):
    return servers[0]


@pytest.fixture(autouse=True)
def trusting(pki, private_env, monkeypatch):
    """The engine trusts the module's CA through SSL_CERT_FILE; transfers go
    straight to the loopback servers; temporary directories land in the
    private TMPDIR."""
    monkeypatch.setenv("SSL_CERT_FILE", str(pki / "ca.pem"))
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    for name in PROXY_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


def package_members(greeting, top="pkg"):
    """Archive members (path -> text) of a package under `top` ("" for the
    archive's top) whose variable greeting defaults to `greeting`."""
    prefix = top + "/" if top else ""
    variable = f'schema_version = 1\ndescription = "A greeting"\ntype = "string"\n\n[resolve]\ndefault = "{greeting}"\n'
    return {prefix + "vesnar-package.toml": "schema_version = 1\n", prefix + "variables/greeting.toml": variable}


def tar_gz(members):
    """A gzip-compressed tar archive of regular files (path -> text)."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as archive:
        for name, text in members.items():
            data = text.encode()
            info = tarfile.TarInfo(name)
            info.size = len(data)
            archive.addfile(info, io.BytesIO(data))
    return buffer.getvalue()


def serve(files, name, members):
    """Serves the archive of `members` as /files/<name>; returns its bytes."""
    archive = tar_gz(members)
    (files / name).write_bytes(archive)
    return archive


def greeting(package):
    return package.resolve_variable("greeting", {})["value"]


async def within(awaitable):
    return await asyncio.wait_for(awaitable, PATIENCE)


def has_header(block, line):
    return ("\n" + line + "\n") in block + "\n"


async def test_the_private_ca_is_trusted_through_ssl_cert_file_or_dir(server, files, pki, trusting):
    serve(files, "trust.tgz", package_members("trusted"))
    source = server.url("/files/trust.tgz")
    trusting.delenv("SSL_CERT_FILE")
    with pytest.raises(VesnarError) as raised:
        await Package.load(source)
    assert str(raised.value).startswith("failed to fetch package archive: SSL certificate problem")
    # The variables are read as each request starts.
    trusting.setenv("SSL_CERT_DIR", str(pki / "hashed"))
    assert greeting(await Package.load(source)) == "trusted"
    trusting.delenv("SSL_CERT_DIR")
    trusting.setenv("SSL_CERT_FILE", str(pki / "ca.pem"))
    assert greeting(await Package.load(source)) == "trusted"


MONOREPO = {**package_members("web", top="apps/web"), **package_members("api", top="apps/api")}


@pytest.mark.parametrize(
    "name, members, fragment, root",
    [
        ("top.tgz", package_members("web", top=""), "", ""),
        ("wrapped.tgz", package_members("web", top="app-1.4"), "", "app-1.4"),
        ("mono.tgz", MONOREPO, "#:apps/web", "apps/web"),
        ("mono-wrapped.tgz", {"mono-2/" + path: text for path, text in MONOREPO.items()}, "#:apps/web", "mono-2/apps/web"),
    ],
    ids=["top", "wrapped", "subdir", "subdir-in-wrapper"],
)
async def test_archive_loads_into_a_temporary_directory_of_its_own(server, files, private_env, name, members, fragment, root):
    archive = serve(files, name, members)
    source = server.url("/files/" + name + fragment)
    package = await Package.load(source)
    assert greeting(package) == "web"
    extract = private_env / "tmp" / temp_entries(private_env)[0] / "extract"
    assert package.root() == str(extract / root if root else extract)
    identity = package.identity()
    assert identity["source"] == source
    assert identity["fingerprint"] == {"kind": "content_hash", "value": "sha256:" + hashlib.sha256(archive).hexdigest()}
    # The staged tree lives as long as the package.
    del package
    await eventually(lambda: temp_entries(private_env) == [])


@pytest.mark.parametrize("redirects", [1, 10])
async def test_redirect_chains_are_followed_up_to_ten(server, files, redirects):
    serve(files, "chain.tgz", package_members("chained"))
    tag = "chain-%d" % redirects
    # /chain/K answers 302 to /chain/K-1 and /chain/0 to `end`.
    source = server.url("/chain/%d?tag=%s&end=/files/chain.tgz%%3Ftag%%3D%s-end" % (redirects - 1, tag, tag))
    package = await Package.load(source, package_token="bare-secret")
    assert greeting(package) == "chained"
    assert package.identity()["source"] == source
    hops = server.requests(tag)
    assert [block.split("\n", 1)[0].split("?")[0] for block in hops] == (
        ["GET /chain/%d" % k for k in range(redirects - 1, -1, -1)] + ["GET /files/chain.tgz"]
    )
    # Every hop stays on the origin the token was chosen for.
    assert all(has_header(block, "Authorization: Bearer bare-secret") for block in hops)


async def test_an_eleventh_redirect_is_refused(server, private_env):
    with pytest.raises(VesnarError) as raised:
        await Package.load(server.url("/chain/10?tag=chain-11"))
    assert str(raised.value) == "failed to fetch package archive: too many redirects (%s)" % server.url(
        "/chain/10?tag=chain-11"
    )
    assert len(server.requests("chain-11")) == 11
    assert temp_entries(private_env) == []


@pytest.mark.parametrize(
    "auth, hint, sent",
    [
        ({}, " (no package token configured; pass --package-token {0}/...=TOKEN or set VESNAR_PACKAGE_TOKEN)", None),
        ({"package_token": "bare-secret"}, " (sent the bare package token)", "bare-secret"),
        ({"package_tokens": [("{0}/status", "scoped-secret")]}, " (sent the token scoped to {0}/status)", "scoped-secret"),
        (
            {"package_tokens": [("{0}/elsewhere", "scoped-secret")]},
            " (no package token entry matched this URL; add {0}/...=TOKEN)",
            None,
        ),
    ],
    ids=["no-token", "bare", "scoped", "scoped-elsewhere"],
)
async def test_unauthorized_says_which_token_was_sent(server, request, auth, hint, sent):
    tag = "unauthorized-" + request.node.callspec.id
    if "package_tokens" in auth:
        auth = {"package_tokens": [(prefix.format(server.origin), token) for prefix, token in auth["package_tokens"]]}
    with pytest.raises(VesnarError) as raised:
        await Package.load(server.url("/status/401?body=%20denied%0A&tag=" + tag), **auth)
    assert str(raised.value) == "failed to fetch package archive: HTTP 401 Unauthorized: denied" + hint.format(
        server.origin
    )
    (block,) = server.requests(tag)
    if sent is None:
        assert "Authorization" not in block
    else:
        assert has_header(block, "Authorization: Bearer " + sent)


async def test_a_bare_token_is_bound_to_one_origin_and_scoped_tokens_reach_each(servers, files):
    first, second = servers
    serve(files, "base.tgz", package_members("base"))
    base = second.url("/files/base.tgz?tag=origins-base")
    serve(files, "origins-top.tgz", {"pkg/vesnar-package.toml": 'schema_version = 1\nextends = ["%s"]\n' % base})
    source = first.url("/files/origins-top.tgz?tag=origins-top")

    with pytest.raises(VesnarError) as raised:
        await Package.load(source, package_token="bare-secret")
    assert str(raised.value) == (
        "a bare package token is bound to a single archive origin, but this load fetches both {0} and {1}; "
        "scope the tokens as {0}=TOKEN {1}=TOKEN".format(first.origin, second.origin)
    )
    # Refused before anything was sent to the second origin.
    assert second.requests("origins-base") == []

    package = await Package.load(source, package_tokens=[(first.origin, "first-secret"), (second.origin, "second-secret")])
    assert greeting(package) == "base"
    assert [layer["source"] for layer in package.identity()["layers"]] == [base, source]
    top_requests = first.requests("origins-top")
    assert has_header(top_requests[-1], "Authorization: Bearer first-secret")
    (base_request,) = second.requests("origins-base")
    assert has_header(base_request, "Authorization: Bearer second-secret")


async def test_a_refreshing_package_reloads_only_when_the_etag_changes(server, files):
    serve(files, "refresh.tgz", package_members("one"))
    source = server.url("/files/refresh.tgz?content_etag=1&tag=refreshing")
    package = await RefreshingPackage.load(source)
    assert greeting(package) == "one"
    assert await within(package.refresh_now()) == "unchanged"
    changed = serve(files, "refresh.tgz", package_members("two"))
    assert await within(package.refresh_now()) == "refreshed"
    assert greeting(package) == "two"
    status = await within(package.status())
    etag = 'etag:"%s"' % hashlib.sha256(changed).hexdigest()[:16]
    assert status["current_fingerprint"] == {"kind": "http_validator", "value": etag}
    assert await within(package.refresh_now()) == "unchanged"
    # A probe is one HEAD; only the change fetched the archive again.
    methods = [block.split(" ", 1)[0] for block in server.requests("tag=refreshing")]
    assert methods == ["GET", "HEAD", "HEAD", "GET", "HEAD"]
    await within(package.shutdown())


async def test_a_cancelled_download_leaves_no_temporary_directory(server, private_env):
    # /stall declares 100 bytes, sends 10 and falls silent.
    loading = Package.load(server.url("/stall?tag=cancelled"))
    # The body has begun: the archive file sits in its temporary directory.
    await eventually(lambda: temp_entries(private_env) != [])
    loading.cancel()
    with pytest.raises(asyncio.CancelledError):
        await loading
    await eventually(lambda: temp_entries(private_env) == [])
