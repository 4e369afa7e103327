// Planning, apply, read, import and upgrade semantics of the provider server, with a small
// resource defined here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "framework/server.h"

namespace framework {
namespace {

struct thingModel {
  types::String ID, Name, Kind, Computed, Sticky;
  types::Int64 Size, Wait;
};
FRAMEWORK_MODEL(thingModel, (ID, "id"), (Name, "name"), (Kind, "kind"), (Computed, "computed"), (Sticky, "sticky"),
                (Size, "size"), (Wait, "wait"))

// What the resource's operations saw and should do, set per test.
struct Script {
  bool createWrites = true;
  bool updateWrites = true;
  bool deleteFails = false;
  bool readRemoves = false;
  bool importWrites = true;
  // A bug of the provider: each operation leaves "computed" unknown in the state it answers.
  bool leaveUnknown = false;
  std::string configuredClient;
  // The private state's "made" key as Update and Read saw it.
  std::string updateSaw, readSaw;
};
Script script;

class thingResource : public Resource, public ResourceWithImportState, public ResourceWithValidateConfig {
 public:
  void Metadata(const MetadataRequest& req, MetadataResponse& resp) override {
    resp.TypeName = req.ProviderTypeName + "_thing";
  }
  void Schema(const SchemaRequest&, SchemaResponse& resp) override {
    // clang-format off
    resp.Schema = framework::Schema{
        // clang-format off
        .Attributes = {
            {"id", StringAttribute{.Computed = true, .PlanModifiers = {keepPriorWhenUnknown()}}},
            {"name", StringAttribute{.Required = true}},
            {"kind", StringAttribute{.Optional = true, .PlanModifiers = {replaceOnChange()}}},
            {"computed", StringAttribute{.Computed = true}},
            {"sticky", StringAttribute{.Optional = true, .Computed = true, .PlanModifiers = {keepPriorWhenUnknown()}}},
            {"size", Int64Attribute{.Optional = true, .Computed = true}},
            {"wait", Int64Attribute{.Optional = true, .Computed = true, .Default = staticDefault(30)}},
        }};
    // clang-format on
    // clang-format on
  }
  void Configure(const ConfigureRequest& req, ConfigureResponse&) override {
    if (auto* s = std::any_cast<std::string>(&req.ProviderData)) script.configuredClient = *s;
  }
  void ValidateConfig(const ValidateConfigRequest& req, ValidateConfigResponse& resp) override {
    thingModel m;
    if (!req.Config.Get(m, resp.Diagnostics)) return;
    if (m.Name.IsKnown() && m.Name.ValueString() == "bad") resp.Diagnostics.AddError("Bad name", "no");
  }
  void Create(const CreateRequest& req, CreateResponse& resp) override {
    thingModel m;
    if (!req.Plan.Get(m, resp.Diagnostics)) return;
    m.ID = types::String::Known("t-1");
    m.Computed = types::String::Known("c");
    settle(m);
    if (script.createWrites) resp.State.Set(m, resp.Diagnostics);
    resp.Diagnostics.Append(resp.Private.SetKey("made", R"({"by": "create"})"));
  }
  void Read(const ReadRequest& req, ReadResponse& resp) override {
    script.readSaw = req.Private.GetKey("made");
    if (script.readRemoves) resp.State.RemoveResource();
    if (script.leaveUnknown) resp.State.SetAttribute("computed", types::String::Unknown(), resp.Diagnostics);
  }
  void Update(const UpdateRequest& req, UpdateResponse& resp) override {
    thingModel m;
    if (!req.Plan.Get(m, resp.Diagnostics)) return;
    script.updateSaw = req.Private.GetKey("made");
    resp.Diagnostics.Append(resp.Private.SetKey("updated", "true"));
    m.Computed = types::String::Known("c2");
    settle(m);
    if (script.updateWrites) resp.State.Set(m, resp.Diagnostics);
  }
  void Delete(const DeleteRequest&, DeleteResponse& resp) override {
    if (script.deleteFails) resp.Diagnostics.AddError("Could not delete", "boom");
  }
  void ImportState(const ImportStateRequest& req, ImportStateResponse& resp) override {
    if (script.importWrites) resp.State.SetAttribute("id", types::String::Known(req.ID), resp.Diagnostics);
    if (script.leaveUnknown) resp.State.SetAttribute("computed", types::String::Unknown(), resp.Diagnostics);
  }

 private:
  // What the API did not say is null in the state, as the provider's resources settle their
  // models; the bug leaves "computed" as it was planned.
  static void settle(thingModel& m) {
    if (m.Sticky.IsUnknown()) m.Sticky = types::String::Null();
    if (m.Size.IsUnknown()) m.Size = types::Int64::Null();
    if (script.leaveUnknown) m.Computed = types::String::Unknown();
  }
};

// A chain of two modifiers on each of three attributes: the first refuses a planned "bad", the
// second records the attributes it was run for.
std::vector<std::string> recorded;

class refuseBad : public PlanModifier {
 public:
  std::string Description() const override { return "refuses bad"; }
  std::string MarkdownDescription() const override { return Description(); }
  void Modify(const PlanModifyRequest& req, PlanModifyResponse& resp) const override {
    if (req.PlanValue.IsKnown() && req.PlanValue.AsString() == "bad")
      resp.Diagnostics.AddAttributeError(req.Path, "Refused", "bad");
  }
};

class recordRun : public PlanModifier {
 public:
  std::string Description() const override { return "records"; }
  std::string MarkdownDescription() const override { return Description(); }
  void Modify(const PlanModifyRequest& req, PlanModifyResponse&) const override {
    recorded.push_back(req.Path.String());
  }
};

class guardedResource : public Resource {
 public:
  void Metadata(const MetadataRequest& req, MetadataResponse& resp) override {
    resp.TypeName = req.ProviderTypeName + "_guarded";
  }
  void Schema(const SchemaRequest&, SchemaResponse& resp) override {
    const PlanModifierList chain = {std::make_shared<refuseBad>(), std::make_shared<recordRun>()};
    for (const char* name : {"a", "b", "c"})
      resp.Schema.Attributes.push_back({name, StringAttribute{.Optional = true, .PlanModifiers = chain}});
  }
  void Create(const CreateRequest&, CreateResponse&) override {}
  void Read(const ReadRequest&, ReadResponse&) override {}
  void Update(const UpdateRequest&, UpdateResponse&) override {}
  void Delete(const DeleteRequest&, DeleteResponse&) override {}
};

class testProvider : public Provider {
 public:
  void Metadata(ProviderMetadataResponse& resp) override { resp.TypeName = "test"; }
  void Schema(SchemaResponse& resp) override {
    resp.Schema.Attributes = {{"key", StringAttribute{.Optional = true, .Sensitive = true}}};
  }
  void Configure(const ProviderConfigureRequest&, ProviderConfigureResponse& resp) override {
    resp.ResourceData = std::string("the-client");
  }
  std::vector<ResourceFactory> Resources() override {
    return {[] { return std::make_unique<thingResource>(); }, [] { return std::make_unique<guardedResource>(); }};
  }
  std::vector<DataSourceFactory> DataSources() override { return {}; }
};

class Server : public ::testing::Test {
 protected:
  void SetUp() override {
    script = Script{};
    t = srv.FindResource("test_thing")->type;
  }
  // An object from attribute values; attributes not given are null.
  Value obj(std::map<std::string, Value> attrs) {
    Value v = Value::NullObject(t);
    for (auto& [k, a] : attrs) v.attr(size_t(t.attrIndex(k))) = a;
    return v;
  }
  const Value& at(const Value& o, const std::string& name) { return o.attr(size_t(t.attrIndex(name))); }
  // The plan of a create of the thing named "a": what the provider computes is unknown.
  Value createPlan() {
    return obj({{"id", Value::Unknown()},
                {"name", Value::String("a")},
                {"computed", Value::Unknown()},
                {"sticky", Value::Unknown()},
                {"size", Value::Unknown()},
                {"wait", Value::Int(30)}});
  }
  ProviderServer srv{[] { return std::make_unique<testProvider>(); }};
  Type t = Type::Object({});
  base::Context ctx = base::Context::Background();
};

Value S(const char* s) { return Value::String(s); }

TEST_F(Server, CreatePlanFillsDefaultsAndMarksComputedUnknown) {
  Value config = obj({{"name", S("a")}});
  PlanResult r = srv.PlanResourceChange(ctx, "test_thing", Value(), config, config);
  ASSERT_FALSE(r.diags.HasError());
  EXPECT_EQ(at(r.planned, "wait").AsInt(), 30);
  for (const char* a : {"id", "computed", "sticky", "size"}) EXPECT_TRUE(at(r.planned, a).IsUnknown()) << a;
  EXPECT_TRUE(at(r.planned, "kind").IsNull());
  EXPECT_TRUE(r.requiresReplace.empty());
}

TEST_F(Server, UpdatePlans) {
  Value prior = obj({{"id", S("t-1")},
                     {"name", S("a")},
                     {"kind", S("k")},
                     {"computed", S("c")},
                     {"sticky", S("s")},
                     {"size", Value::Int(5)},
                     {"wait", Value::Int(30)}});
  // clang-format off
  struct Case {
    const char* name;
    Value config, proposed;
    bool unchanged;
    std::vector<std::string> unknown;
    bool replace;
  } cases[] = {
      // Nothing changed: the plan is the prior state, without unknowns.
      {"no change", obj({{"name", S("a")}, {"kind", S("k")}}), prior, true, {}, false},
      // A change: plain computed values may change, kept ones stay.
      {"name changed", obj({{"name", S("b")}, {"kind", S("k")}}),
       obj({{"id", S("t-1")}, {"name", S("b")}, {"kind", S("k")}, {"computed", S("c")}, {"sticky", S("s")},
            {"size", Value::Int(5)}, {"wait", Value::Int(30)}}),
       false, {"computed", "size"}, false},
      {"kind changed", obj({{"name", S("a")}, {"kind", S("j")}}),
       obj({{"id", S("t-1")}, {"name", S("a")}, {"kind", S("j")}, {"computed", S("c")}, {"sticky", S("s")},
            {"size", Value::Int(5)}, {"wait", Value::Int(30)}}),
       false, {"computed", "size"}, true},
  };
  // clang-format on
  for (auto& c : cases) {
    PlanResult r = srv.PlanResourceChange(ctx, "test_thing", prior, c.proposed, c.config);
    ASSERT_FALSE(r.diags.HasError()) << c.name;
    if (c.unchanged) {
      EXPECT_TRUE(r.planned.Equal(prior)) << c.name;
    }
    for (const char* a : {"id", "computed", "sticky", "size"}) {
      bool wantUnknown = std::find(c.unknown.begin(), c.unknown.end(), a) != c.unknown.end();
      EXPECT_EQ(at(r.planned, a).IsUnknown(), wantUnknown) << c.name << " " << a;
    }
    EXPECT_EQ(at(r.planned, "sticky").IsKnown(), true) << c.name;
    EXPECT_EQ(r.requiresReplace.size(), c.replace ? 1u : 0u) << c.name;
    if (c.replace) {
      EXPECT_EQ(r.requiresReplace[0].String(), "kind");
    }
  }
}

TEST_F(Server, KeepPriorYieldsToUnknownConfigAndNullPrior) {
  Value prior = obj({{"id", S("t-1")}, {"name", S("a")}, {"wait", Value::Int(30)}});
  // The configured value is unknown (from another resource): it stays unknown, refinements and all.
  std::string refined("\xc7\x03\x0c\x81\x01\xc2", 6);
  Value config = obj({{"name", S("b")}, {"sticky", Value::Unknown(refined)}});
  Value proposed =
      obj({{"id", S("t-1")}, {"name", S("b")}, {"sticky", Value::Unknown(refined)}, {"wait", Value::Int(30)}});
  PlanResult r = srv.PlanResourceChange(ctx, "test_thing", prior, proposed, config);
  ASSERT_FALSE(r.diags.HasError());
  EXPECT_TRUE(at(r.planned, "sticky").IsUnknown());
  EXPECT_EQ(at(r.planned, "sticky").raw(), refined);
  EXPECT_EQ(at(r.planned, "id").AsString(), "t-1");
  // A null prior value is not kept.
  Value config2 = obj({{"name", S("c")}});
  Value proposed2 = obj({{"id", S("t-1")}, {"name", S("c")}, {"wait", Value::Int(30)}});
  r = srv.PlanResourceChange(ctx, "test_thing", prior, proposed2, config2);
  EXPECT_TRUE(at(r.planned, "sticky").IsUnknown());
}

// One plan reports the refusals of every attribute; an attribute's own chain ends at its error.
TEST_F(Server, PlanModifierErrorsEndOnlyTheirOwnChain) {
  const Type g = srv.FindResource("test_guarded")->type;
  auto guarded = [&](const char* a, const char* b, const char* c) {
    Value v = Value::NullObject(g);
    v.attr(size_t(g.attrIndex("a"))) = S(a);
    v.attr(size_t(g.attrIndex("b"))) = S(b);
    v.attr(size_t(g.attrIndex("c"))) = S(c);
    return v;
  };
  recorded.clear();
  Value config = guarded("bad", "ok", "bad");
  PlanResult r = srv.PlanResourceChange(ctx, "test_guarded", guarded("x", "y", "z"), config, config);
  ASSERT_EQ(r.diags.size(), 2u);
  EXPECT_EQ(r.diags[0].path->String(), "a");
  EXPECT_EQ(r.diags[1].path->String(), "c");
  EXPECT_EQ(recorded, std::vector<std::string>{"b"});
  EXPECT_TRUE(r.planned.IsNull());

  recorded.clear();
  config = guarded("ok", "ok", "ok");
  r = srv.PlanResourceChange(ctx, "test_guarded", guarded("x", "y", "z"), config, config);
  EXPECT_FALSE(r.diags.HasError());
  EXPECT_EQ(recorded, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(r.planned.Equal(config));
}

TEST_F(Server, DestroyPlanIsNull) {
  Value prior = obj({{"id", S("t-1")}, {"name", S("a")}});
  PlanResult r = srv.PlanResourceChange(ctx, "test_thing", prior, Value(), Value());
  EXPECT_FALSE(r.diags.HasError());
  EXPECT_TRUE(r.planned.IsNull());
}

TEST_F(Server, ApplyDispatch) {
  Value planned = createPlan();
  // Create: the written state.
  StateResult r = srv.ApplyResourceChange(ctx, "test_thing", Value(), planned, obj({{"name", S("a")}}));
  ASSERT_FALSE(r.diags.HasError());
  EXPECT_EQ(at(r.state, "id").AsString(), "t-1");
  EXPECT_FALSE(r.state.HasUnknown());
  Value created = r.state;

  // A create that writes nothing and reports nothing is a provider bug, not a silent success.
  script.createWrites = false;
  r = srv.ApplyResourceChange(ctx, "test_thing", Value(), planned, obj({{"name", S("a")}}));
  EXPECT_TRUE(r.diags.HasError());
  EXPECT_TRUE(r.state.IsNull());

  // Update writes; an update that writes nothing returns no state (the client keeps the prior one).
  r = srv.ApplyResourceChange(ctx, "test_thing", created, created, obj({{"name", S("a")}}));
  EXPECT_EQ(at(r.state, "computed").AsString(), "c2");
  script.updateWrites = false;
  r = srv.ApplyResourceChange(ctx, "test_thing", created, created, obj({{"name", S("a")}}));
  EXPECT_TRUE(r.state.IsNull());
  EXPECT_TRUE(r.diags.HasError());

  // Delete removes the resource unless it fails.
  r = srv.ApplyResourceChange(ctx, "test_thing", created, Value(), Value());
  EXPECT_TRUE(r.state.IsNull());
  EXPECT_FALSE(r.diags.HasError());
  script.deleteFails = true;
  r = srv.ApplyResourceChange(ctx, "test_thing", created, Value(), Value());
  EXPECT_TRUE(r.state.Equal(created));
  EXPECT_TRUE(r.diags.HasError());
}

// What a resource keeps in its private state comes back to it with every later operation, and
// stays unless it changes it.
TEST_F(Server, PrivateStateTravelsWithTheState) {
  Value planned = obj({{"id", Value::Unknown()}, {"name", S("a")}, {"wait", Value::Int(30)}});
  StateResult made = srv.ApplyResourceChange(ctx, "test_thing", Value(), planned, obj({{"name", S("a")}}));
  ASSERT_FALSE(made.diags.HasError());
  EXPECT_EQ(made.privateState, R"({"made":{"by":"create"}})");

  StateResult read = srv.ReadResource(ctx, "test_thing", made.state, made.privateState);
  EXPECT_EQ(script.readSaw, R"({"by":"create"})");
  EXPECT_EQ(read.privateState, made.privateState);

  StateResult updated =
      srv.ApplyResourceChange(ctx, "test_thing", made.state, made.state, obj({{"name", S("a")}}), read.privateState);
  ASSERT_FALSE(updated.diags.HasError());
  EXPECT_EQ(script.updateSaw, R"({"by":"create"})");
  EXPECT_EQ(updated.privateState, R"({"made":{"by":"create"},"updated":true})");

  // Bytes that are not the resource's keys (none, or another format) read as no keys.
  for (const char* bytes : {"", "not json", "[1]"}) {
    srv.ReadResource(ctx, "test_thing", made.state, bytes);
    EXPECT_EQ(script.readSaw, "") << bytes;
  }
}

TEST(PrivateState, Keys) {
  privatestate::ProviderData p;
  EXPECT_EQ(p.Bytes(), "");
  EXPECT_FALSE(p.SetKey("a", "{\"x\": [1, 2]}").HasError());
  EXPECT_EQ(p.GetKey("a"), R"({"x":[1,2]})");
  EXPECT_EQ(p.GetKey("b"), "");
  // A value that is not JSON, or an empty key, changes nothing.
  EXPECT_TRUE(p.SetKey("a", "{x").HasError());
  EXPECT_TRUE(p.SetKey("", "1").HasError());
  EXPECT_EQ(p.Bytes(), R"({"a":{"x":[1,2]}})");
  EXPECT_EQ(privatestate::ProviderData::FromBytes(p.Bytes()), p);
  // An empty value removes the key.
  EXPECT_FALSE(p.SetKey("a", "").HasError());
  EXPECT_EQ(p.Bytes(), "");
}

// A provider bug: an operation answers a state with an unknown value left in it. Each is an error
// naming the attribute, as Terraform reports it after an apply; the state keeps its known values,
// with null in place of the unknown, so that what an apply made is not lost.
TEST_F(Server, UnknownLeftInANewStateIsAnError) {
  script.leaveUnknown = true;
  Value config = obj({{"name", S("a")}});
  Value planned = createPlan();
  Value stored = obj({{"id", S("t-1")}, {"name", S("a")}, {"computed", S("c")}, {"wait", Value::Int(30)}});
  Value changed = obj({{"id", S("t-1")}, {"name", S("a")}, {"computed", Value::Unknown()}, {"wait", Value::Int(30)}});
  const char* apply = "Provider returned invalid result object after apply";
  const char* invalid = "Provider produced invalid object";
  struct Case {
    const char* name;
    std::function<StateResult()> run;
    const char* summary;
    const char* id;
  } cases[] = {
      {"create", [&] { return srv.ApplyResourceChange(ctx, "test_thing", Value(), planned, config); }, apply, "t-1"},
      {"update", [&] { return srv.ApplyResourceChange(ctx, "test_thing", stored, changed, config); }, apply, "t-1"},
      {"read", [&] { return srv.ReadResource(ctx, "test_thing", stored); }, invalid, "t-1"},
      {"import", [&] { return srv.ImportResourceState(ctx, "test_thing", "t-9"); }, invalid, "t-9"},
  };
  for (auto& c : cases) {
    StateResult r = c.run();
    ASSERT_EQ(r.diags.size(), 1u) << c.name;
    EXPECT_EQ(r.diags[0].severity, Severity::Error) << c.name;
    EXPECT_EQ(r.diags[0].summary, c.summary) << c.name;
    EXPECT_EQ(r.diags[0].path, Path::Root("computed")) << c.name;
    EXPECT_THAT(r.diags[0].detail, testing::HasSubstr("the value of computed of this test_thing")) << c.name;
    ASSERT_TRUE(r.state.IsKnown()) << c.name;
    EXPECT_FALSE(r.state.HasUnknown()) << c.name;
    EXPECT_TRUE(at(r.state, "computed").IsNull()) << c.name;
    EXPECT_EQ(at(r.state, "id").AsString(), c.id) << c.name;
  }
}

// Every unknown is named by its own path, however deep; a wholly unknown state by none.
TEST(KnownState, NamesEachUnknown) {
  Type t = Type::Object(
      {{"name", Type::String()}, {"options", Type::Map(Type::Number())}, {"tags", Type::List(Type::String())}});
  Value v = Value::Object({Value::String("a"), Value::Map({{"a", Value::Int(1)}, {"b", Value::Unknown()}}),
                           Value::List({Value::String("x"), Value::Unknown(), Value::Unknown()})});
  Diagnostics d;
  Value known = KnownState(v, t, StateOperation::DataSourceRead, "test_echo", d);
  std::vector<std::string> paths;
  for (const auto& x : d) paths.push_back(x.path->String());
  EXPECT_EQ(paths, (std::vector<std::string>{"options[\"b\"]", "tags[1]", "tags[2]"}));
  EXPECT_THAT(d[0].detail, testing::HasSubstr("of the data source test_echo unknown when it read it"));
  EXPECT_FALSE(known.HasUnknown());
  EXPECT_EQ(known.attr(0).AsString(), "a");
  EXPECT_EQ(known.attr(2).items().size(), 3u);

  d = Diagnostics();
  EXPECT_TRUE(KnownState(Value::Unknown(), t, StateOperation::Create, "test_thing", d).IsNull());
  ASSERT_EQ(d.size(), 1u);
  EXPECT_TRUE(d[0].path->empty());
  EXPECT_THAT(d[0].detail, testing::HasSubstr("left the whole object of this test_thing unknown"));

  // A known state is answered as it is, with no diagnostic.
  d = Diagnostics();
  EXPECT_TRUE(KnownState(known, t, StateOperation::Read, "test_thing", d).Equal(known));
  EXPECT_TRUE(d.empty());
}

TEST_F(Server, ReadImportUpgrade) {
  Value stored = obj({{"id", S("t-1")}, {"name", S("a")}});
  EXPECT_TRUE(srv.ReadResource(ctx, "test_thing", stored).state.Equal(stored));
  script.readRemoves = true;
  // A removed resource keeps no private state: Terraform would hand it to the plan that creates
  // the resource again, which would take it for the plan of a replacement.
  StateResult gone = srv.ReadResource(ctx, "test_thing", stored, R"({"made":{"by":"create"}})");
  EXPECT_TRUE(gone.state.IsNull());
  EXPECT_EQ(gone.privateState, "");

  StateResult r = srv.ImportResourceState(ctx, "test_thing", "t-9");
  ASSERT_FALSE(r.diags.HasError());
  EXPECT_EQ(at(r.state, "id").AsString(), "t-9");
  EXPECT_TRUE(at(r.state, "name").IsNull());
  script.importWrites = false;
  EXPECT_TRUE(srv.ImportResourceState(ctx, "test_thing", "t-9").diags.HasError());

  r = srv.UpgradeResourceState("test_thing", 0, R"({"id":"t-1","name":"a","retired":1})");
  ASSERT_FALSE(r.diags.HasError());
  EXPECT_EQ(at(r.state, "name").AsString(), "a");
  EXPECT_TRUE(at(r.state, "size").IsNull());
  EXPECT_TRUE(srv.UpgradeResourceState("test_thing", 1, "{}").diags.HasError());
  EXPECT_TRUE(srv.UpgradeResourceState("test_thing", 0, "{").diags.HasError());
}

TEST_F(Server, ValidationAndProviderData) {
  // clang-format off
  struct Case {
    Value config;
    std::vector<std::string> summaries;
  } cases[] = {
      {obj({{"name", S("a")}}), {}},
      {obj({{"name", Value::Unknown()}}), {}},
      {obj({}), {"Missing Configuration for Required Attribute"}},
      {obj({{"name", S("a")}, {"computed", S("x")}}), {"Invalid Configuration for Read-Only Attribute"}},
      {obj({{"name", S("bad")}}), {"Bad name"}},
  };
  // clang-format on
  for (auto& c : cases) {
    Diagnostics d = srv.ValidateResourceConfig("test_thing", c.config);
    std::vector<std::string> got;
    for (const auto& x : d) got.push_back(x.summary);
    EXPECT_EQ(got, c.summaries);
  }
  EXPECT_TRUE(srv.ValidateResourceConfig("test_nothing", Value()).HasError());

  // Resources see the provider's data once it is configured.
  srv.ReadResource(ctx, "test_thing", obj({{"id", S("t-1")}}));
  EXPECT_EQ(script.configuredClient, "");
  srv.ConfigureProvider(ctx, "1.11.4", Value::NullObject(srv.ProviderType()));
  srv.ReadResource(ctx, "test_thing", obj({{"id", S("t-1")}}));
  EXPECT_EQ(script.configuredClient, "the-client");
}

}  // namespace
}  // namespace framework
