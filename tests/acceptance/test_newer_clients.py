"""Newer Terraform clients (1.12 to 1.16) at the protocol level. Terraform 1.11, the only one here,
never sends their methods and fields, so the plugin is started as go-plugin starts it (AutoMTLS) and
driven over gRPC with requests built from proto/tfplugin6.proto, whose numbers are the protocol's.
A newer Terraform loading the schemas must never meet an error; every method of a kind the provider
has none of answers as the table below says; the newer request fields change no answer."""

import importlib.util
import shutil
import subprocess

import pytest

from harness import ROOT
from test_handshake import handshake, make_cert, server_pem, start_mtls

try:
    import grpc
except ImportError as e:  # pragma: no cover - the message is the point
    raise ImportError("these tests need Debian's python3-grpcio (scripts/install-deps.sh installs it)") from e

THING = "quillbay_test_thing"
# The capabilities a newer client reads: destroy plans, the schema cache; no moves, no generated
# configuration (GenerateResourceConfig is then never called).
CAPABILITIES = {"plan_destroy": True, "get_provider_schema_optional": True}
# A field that no version of the protocol has yet, as a later client might send: field 15, varint 1.
FUTURE_FIELD = b"\x78\x01"
NO_TYPE = 'Unknown {0} type: This provider has no {0} type "{1}".'


@pytest.fixture(scope="module")
def pb(tmp_path_factory):
    """The Python messages of our proto, made by the protoc of the build's dependencies."""
    protoc = shutil.which("protoc")
    assert protoc, "protoc (protobuf-compiler) is missing; scripts/install-deps.sh installs it"
    out = tmp_path_factory.mktemp("pb")
    subprocess.run([protoc, f"-I{ROOT / 'proto'}", f"--python_out={out}", "tfplugin6.proto"], check=True)
    spec = importlib.util.spec_from_file_location("tfplugin6_pb2", out / "tfplugin6_pb2.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def channel(tmp_path_factory):
    """A plugin started with a client certificate, and a TLS channel that trusts only the certificate of
    its handshake line and presents the client's: go-plugin's AutoMTLS."""
    d = tmp_path_factory.mktemp("plugin")
    cert, key = make_cert(d)
    p = start_mtls(cert, d)
    try:
        fields = handshake(p)
        assert fields[:3] == ["1", "6", "unix"] and fields[4] == "grpc", fields
        creds = grpc.ssl_channel_credentials(
            root_certificates=server_pem(fields).encode(),
            private_key=key.read_bytes(),
            certificate_chain=cert.read_bytes(),
        )
        ch = grpc.secure_channel(f"unix:{fields[3]}", creds, options=[("grpc.ssl_target_name_override", "localhost")])
        grpc.channel_ready_future(ch).result(timeout=10)
        yield ch
        ch.close()
    finally:
        p.kill()
        p.wait()


def call(ch, method, request, response, *, stream_in=False, stream_out=False):
    """One call of tfplugin6.Provider. request is a message, or raw bytes for a method our proto leaves
    out; a client stream sends the request as its one chunk."""
    path = f"/tfplugin6.Provider/{method}"
    ser = (lambda b: b) if isinstance(request, bytes) else type(request).SerializeToString
    kinds = {
        (False, False): ch.unary_unary,
        (False, True): ch.unary_stream,
        (True, False): ch.stream_unary,
    }
    stub = kinds[(stream_in, stream_out)](path, request_serializer=ser, response_deserializer=response.FromString)
    answer = stub(iter([request]) if stream_in else request, timeout=10)
    return list(answer) if stream_out else answer


def msgpack(v):
    """The msgpack of the small values these requests hold, objects with their keys in order as cty writes them."""
    if v is None:
        return b"\xc0"
    if isinstance(v, bool):
        return b"\xc3" if v else b"\xc2"
    if isinstance(v, int):
        assert 0 <= v < 128
        return bytes([v])
    if isinstance(v, str):
        b = v.encode()
        assert len(b) < 32
        return bytes([0xA0 | len(b)]) + b
    assert isinstance(v, dict) and len(v) < 16
    return bytes([0x80 | len(v)]) + b"".join(msgpack(k) + msgpack(x) for k, x in sorted(v.items()))


def thing(**attrs):
    names = ("color", "id", "name", "options", "plan", "serial", "size", "wait_minutes", "zone")
    return {n: attrs.get(n) for n in names}


def outcome(answer):
    """An answer as the table writes it: OK, or each error diagnostic's summary and detail."""
    diags = answer.diagnostics if hasattr(answer, "diagnostics") else answer.diagnostic
    errors = [f"{d.summary}: {d.detail}" for d in diags if d.severity == 1]
    return "; ".join(errors) if errors else "OK"


def answers(pb, ch):
    """The answer of every method that newer clients may call, and of the older ones this provider
    does not serve."""
    table = {}

    def unary(method, request, response):
        table[method] = outcome(call(ch, method, request, response))

    unary("GetProviderSchema", pb.GetProviderSchema.Request(), pb.GetProviderSchema.Response)
    unary("GetResourceIdentitySchemas", pb.GetResourceIdentitySchemas.Request(), pb.GetResourceIdentitySchemas.Response)
    unary("GetMetadata", pb.Metadata.Request(), pb.Metadata.Response)
    unary("GetFunctions", pb.GetFunctions.Request(), pb.GetFunctions.Response)
    unary(
        "UpgradeResourceIdentity",
        pb.UpgradeResourceIdentity.Request(type_name=THING, version=1, raw_identity=pb.RawState(json=b'{"id":"x"}')),
        pb.UpgradeResourceIdentity.Response,
    )
    unary(
        "GenerateResourceConfig",
        pb.GenerateResourceConfig.Request(type_name=THING, state=pb.DynamicValue(msgpack=msgpack(thing(name="a")))),
        pb.GenerateResourceConfig.Response,
    )
    unary(
        "ValidateListResourceConfig",
        pb.ValidateListResourceConfig.Request(type_name="quillbay_vps", config=pb.DynamicValue(msgpack=b"\x80")),
        pb.ValidateListResourceConfig.Response,
    )
    store = {"type_name": "quillbay_state", "state_id": "default"}
    unary(
        "ValidateStateStoreConfig",
        pb.ValidateStateStore.Request(type_name="quillbay_state"),
        pb.ValidateStateStore.Response,
    )
    unary(
        "ConfigureStateStore",
        pb.ConfigureStateStore.Request(
            type_name="quillbay_state", capabilities=pb.StateStoreClientCapabilities(chunk_size=8 << 20)
        ),
        pb.ConfigureStateStore.Response,
    )
    unary("LockState", pb.LockState.Request(**store, operation="apply"), pb.LockState.Response)
    unary("UnlockState", pb.UnlockState.Request(**store, lock_id="l"), pb.UnlockState.Response)
    unary("GetStates", pb.GetStates.Request(type_name="quillbay_state"), pb.GetStates.Response)
    unary("DeleteState", pb.DeleteState.Request(**store), pb.DeleteState.Response)
    chunks = call(ch, "ReadStateBytes", pb.ReadStateBytes.Request(**store), pb.ReadStateBytes.Response, stream_out=True)
    table["ReadStateBytes"] = [outcome(c) for c in chunks]
    chunk = pb.WriteStateBytes.RequestChunk(meta=pb.RequestChunkMeta(**store), bytes=b"{}", total_length=2)
    table["WriteStateBytes"] = outcome(call(ch, "WriteStateBytes", chunk, pb.WriteStateBytes.Response, stream_in=True))
    caps = pb.ClientCapabilities(deferral_allowed=True, write_only_attributes_allowed=True)
    unary(
        "PlanAction",
        pb.PlanAction.Request(action_type="quillbay_reboot", client_capabilities=caps),
        pb.PlanAction.Response,
    )
    unary(
        "ValidateActionConfig",
        pb.ValidateActionConfig.Request(type_name="quillbay_reboot"),
        pb.ValidateActionConfig.Response,
    )
    events = call(
        ch,
        "InvokeAction",
        pb.InvokeAction.Request(action_type="quillbay_reboot"),
        pb.InvokeAction.Event,
        stream_out=True,
    )
    table["InvokeAction"] = [outcome(e.completed) if e.HasField("completed") else "progress" for e in events]

    def unimplemented(method, request, response, **kind):
        try:
            call(ch, method, request, response, **kind)
            table[method] = "answered"
        except grpc.RpcError as e:
            table[method] = e.code().name

    unimplemented(
        "ListResource",
        pb.ListResource.Request(type_name="quillbay_vps", limit=10),
        pb.ListResource.Event,
        stream_out=True,
    )
    # Older methods that our proto leaves out, for kinds this provider has none of: gRPC itself answers.
    for method in (
        "MoveResourceState",
        "CallFunction",
        "ValidateEphemeralResourceConfig",
        "OpenEphemeralResource",
        "RenewEphemeralResource",
        "CloseEphemeralResource",
    ):
        unimplemented(method, b"", pb.StopProvider.Response)
    return table


def test_table_of_answers(pb, channel):
    store = NO_TYPE.format("state store", "quillbay_state")
    action = NO_TYPE.format("action", "quillbay_reboot")
    assert answers(pb, channel) == {
        # What every newer client calls when it loads the schemas: never an error.
        "GetProviderSchema": "OK",
        "GetResourceIdentitySchemas": "OK",
        "GetMetadata": "OK",
        "GetFunctions": "OK",
        # Called only for what the schema declares; each names what was asked for.
        "UpgradeResourceIdentity": "Resource identity not supported: This provider keeps no identity for "
        f'resources of type "{THING}", so it has none to upgrade.',
        "GenerateResourceConfig": "Configuration generation not supported: This provider leaves the configuration "
        f'of resources of type "{THING}" for Terraform to generate from their state.',
        "ValidateListResourceConfig": NO_TYPE.format("list resource", "quillbay_vps"),
        "ListResource": "UNIMPLEMENTED",
        "ValidateStateStoreConfig": store,
        "ConfigureStateStore": store,
        "ReadStateBytes": [store],
        "WriteStateBytes": store,
        "LockState": store,
        "UnlockState": store,
        "GetStates": store,
        "DeleteState": store,
        "PlanAction": action,
        "InvokeAction": [action],
        "ValidateActionConfig": action,
        "MoveResourceState": "UNIMPLEMENTED",
        "CallFunction": "UNIMPLEMENTED",
        "ValidateEphemeralResourceConfig": "UNIMPLEMENTED",
        "OpenEphemeralResource": "UNIMPLEMENTED",
        "RenewEphemeralResource": "UNIMPLEMENTED",
        "CloseEphemeralResource": "UNIMPLEMENTED",
    }


def test_schema_load_of_a_newer_client(pb, channel):
    """GetProviderSchema then GetResourceIdentitySchemas, as Terraform 1.12 and later load schemas, with
    a request field from beyond the protocol as well: the exact capabilities, no identities, nothing of
    the kinds this provider lacks, no newer schema flag, and never a diagnostic."""
    for extra in (b"", FUTURE_FIELD):
        schema = call(channel, "GetProviderSchema", extra, pb.GetProviderSchema.Response)
        assert list(schema.diagnostics) == []
        want = pb.ServerCapabilities(**CAPABILITIES)
        assert schema.server_capabilities == want
        for field in (
            "functions",
            "ephemeral_resource_schemas",
            "list_resource_schemas",
            "state_store_schemas",
            "action_schemas",
        ):
            assert len(getattr(schema, field)) == 0, field
        assert schema.resource_schemas and THING in schema.resource_schemas
        for s in [schema.provider, *schema.resource_schemas.values(), *schema.data_source_schemas.values()]:
            assert not s.block.computed and not s.block.deprecation_message
            assert not any(a.write_only for a in s.block.attributes)
        ids = call(channel, "GetResourceIdentitySchemas", extra, pb.GetResourceIdentitySchemas.Response)
        assert ids == pb.GetResourceIdentitySchemas.Response()
    meta = call(channel, "GetMetadata", pb.Metadata.Request(), pb.Metadata.Response)
    assert meta.server_capabilities == want and list(meta.diagnostics) == []
    assert not (meta.functions or meta.ephemeral_resources or meta.list_resources or meta.state_stores or meta.actions)


def test_newer_request_fields_change_no_answer(pb, channel):
    """A plan, apply, refresh, import and validation of the test resource, each once as Terraform 1.11
    sends it and once with every newer field a client may add (identities, the 6.11 client capabilities
    and planned private data, a field from beyond the protocol): the same successful answers, and none of
    them with a deferral or an identity."""
    newer_caps = pb.ClientCapabilities(
        deferral_allowed=True,
        write_only_attributes_allowed=True,
        store_planned_private=True,
        computed_blocks_allowed=True,
    )
    old_caps = pb.ClientCapabilities(write_only_attributes_allowed=True)
    identity = pb.ResourceIdentityData(identity_data=pb.DynamicValue(msgpack=msgpack({"id": "thing-a"})))
    config = pb.DynamicValue(msgpack=msgpack(thing(name="a")))
    null = pb.DynamicValue(msgpack=msgpack(None))

    def both(method, response, plain, **newer):
        """The answer to the plain request, once it is the answer to the one with the newer fields too."""
        a = call(channel, method, plain, response)
        richer = type(plain)()
        richer.CopyFrom(plain)
        for name, value in newer.items():
            if isinstance(value, bytes):
                setattr(richer, name, value)
            else:
                getattr(richer, name).CopyFrom(value)
        b = call(channel, method, richer.SerializeToString() + FUTURE_FIELD, response)
        assert a.SerializeToString(deterministic=True) == b.SerializeToString(deterministic=True), method
        assert outcome(a) == "OK", (method, outcome(a))
        return a

    both(
        "ValidateResourceConfig",
        pb.ValidateResourceConfig.Response,
        pb.ValidateResourceConfig.Request(type_name=THING, config=config, client_capabilities=old_caps),
        client_capabilities=newer_caps,
    )
    plan = both(
        "PlanResourceChange",
        pb.PlanResourceChange.Response,
        pb.PlanResourceChange.Request(
            type_name=THING, prior_state=null, proposed_new_state=config, config=config, client_capabilities=old_caps
        ),
        client_capabilities=newer_caps,
        prior_identity=identity,
        planned_private=b'{"from":"the plan"}',
    )
    assert plan.planned_state.msgpack and not plan.HasField("deferred") and not plan.HasField("planned_identity")
    apply = both(
        "ApplyResourceChange",
        pb.ApplyResourceChange.Response,
        pb.ApplyResourceChange.Request(
            type_name=THING,
            prior_state=null,
            planned_state=plan.planned_state,
            config=config,
            planned_private=plan.planned_private,
        ),
        planned_identity=identity,
    )
    assert apply.new_state.msgpack and not apply.HasField("new_identity")
    read = both(
        "ReadResource",
        pb.ReadResource.Response,
        pb.ReadResource.Request(
            type_name=THING, current_state=apply.new_state, private=apply.private, client_capabilities=old_caps
        ),
        client_capabilities=newer_caps,
        current_identity=identity,
    )
    assert read.new_state == apply.new_state
    assert not read.HasField("deferred") and not read.HasField("new_identity")
    imported = both(
        "ImportResourceState",
        pb.ImportResourceState.Response,
        pb.ImportResourceState.Request(type_name=THING, id="thing-a", client_capabilities=old_caps),
        client_capabilities=newer_caps,
        identity=identity,
    )
    assert [r.type_name for r in imported.imported_resources] == [THING]
    assert not imported.HasField("deferred") and not imported.imported_resources[0].HasField("identity")
