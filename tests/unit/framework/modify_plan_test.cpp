// A resource's own look at its plan: when the server calls it, what it sees, and what of its
// answer reaches Terraform.
#include <gtest/gtest.h>

#include "framework/server.h"

namespace framework {
namespace {

struct watchedModel {
  types::String ID, Name, Note;
};
FRAMEWORK_MODEL(watchedModel, (ID, "id"), (Name, "name"), (Note, "note"))

// What ModifyPlan saw, and what it should answer, set per test.
struct Seen {
  int calls = 0;
  bool configNull = false, planNull = false, stateNull = false;
  Value planID;  // the planned id, as the attribute plan modifiers left it
  std::string note;
  bool context = false;
  std::string mark;  // the private state's key "mark"
};
Seen seen;
enum class Answer { warn, setNote, fail, planOnDestroy, setMark };
Answer answer = Answer::warn;

class watchedResource : public Resource, public ResourceWithModifyPlan {
 public:
  void Metadata(const MetadataRequest& req, MetadataResponse& resp) override {
    resp.TypeName = req.ProviderTypeName + "_watched";
  }
  void Schema(const SchemaRequest&, SchemaResponse& resp) override {
    resp.Schema.Attributes = {
        {"id", StringAttribute{.Computed = true, .PlanModifiers = {keepPriorWhenUnknown()}}},
        {"name", StringAttribute{.Required = true}},
        {"note", StringAttribute{.Optional = true, .Computed = true}},
    };
  }
  void ModifyPlan(const ModifyPlanRequest& req, ModifyPlanResponse& resp) override {
    ++seen.calls;
    seen.configNull = req.Config.IsNull();
    seen.planNull = req.Plan.IsNull();
    seen.stateNull = req.State.IsNull();
    seen.context = !req.Context.Done();
    seen.mark = req.Private.GetKey("mark");
    if (!req.Plan.IsNull()) seen.planID = req.Plan.Raw().attr(size_t(req.Plan.type().attrIndex("id")));
    if (!req.State.IsNull()) {
      watchedModel prior;
      req.State.Get(prior, resp.Diagnostics);
      seen.note = prior.Note.ValueString();
    }
    switch (answer) {
      case Answer::warn: resp.Diagnostics.AddWarning("Look", "at this plan"); break;
      case Answer::setNote: resp.Plan.SetAttribute("note", types::String::Known("set"), resp.Diagnostics); break;
      case Answer::fail: resp.Diagnostics.AddError("No", "not this plan"); break;
      case Answer::planOnDestroy: resp.Plan.SetRaw(req.State.Raw()); break;
      case Answer::setMark: resp.Diagnostics.Append(resp.Private.SetKey("mark", "\"planned\"")); break;
    }
  }
  void Create(const CreateRequest&, CreateResponse&) override {}
  void Read(const ReadRequest&, ReadResponse&) override {}
  void Update(const UpdateRequest&, UpdateResponse&) override {}
  void Delete(const DeleteRequest&, DeleteResponse&) override {}
};

class watchProvider : public Provider {
 public:
  void Metadata(ProviderMetadataResponse& resp) override { resp.TypeName = "test"; }
  void Schema(SchemaResponse&) override {}
  void Configure(const ProviderConfigureRequest&, ProviderConfigureResponse&) override {}
  std::vector<ResourceFactory> Resources() override {
    return {[] { return std::make_unique<watchedResource>(); }};
  }
  std::vector<DataSourceFactory> DataSources() override { return {}; }
};

class ModifyPlan : public ::testing::Test {
 protected:
  void SetUp() override {
    seen = Seen{};
    answer = Answer::warn;
    t = srv.FindResource("test_watched")->type;
  }
  Value obj(std::map<std::string, Value> attrs) {
    Value v = Value::NullObject(t);
    for (auto& [k, a] : attrs) v.attr(size_t(t.attrIndex(k))) = a;
    return v;
  }
  const Value& at(const Value& o, const std::string& name) { return o.attr(size_t(t.attrIndex(name))); }
  ProviderServer srv{[] { return std::make_unique<watchProvider>(); }};
  Type t = Type::Object({});
  base::Context ctx = base::Context::Background();
};

TEST_F(ModifyPlan, SeesEachKindOfPlanAfterTheAttributeModifiers) {
  const Value prior = obj({{"id", Value::String("w-1")}, {"name", Value::String("a")}, {"note", Value::String("n")}});
  const Value changed = obj({{"name", Value::String("b")}});
  const Value proposedUpdate =
      obj({{"id", Value::String("w-1")}, {"name", Value::String("b")}, {"note", Value::String("n")}});
  struct Case {
    const char* name;
    Value prior, proposed, config;
    bool configNull, planNull, stateNull;
    bool idUnknown;  // create: nothing to keep; update: the kept prior id
  } cases[] = {
      {"create", Value(), changed, changed, false, false, true, true},
      {"update", prior, proposedUpdate, changed, false, false, false, false},
      {"destroy", prior, Value(), Value(), true, true, false, false},
  };
  for (const auto& c : cases) {
    seen = Seen{};
    PlanResult r = srv.PlanResourceChange(ctx, "test_watched", c.prior, c.proposed, c.config);
    EXPECT_EQ(seen.calls, 1) << c.name;
    EXPECT_TRUE(seen.context) << c.name;
    EXPECT_EQ(seen.configNull, c.configNull) << c.name;
    EXPECT_EQ(seen.planNull, c.planNull) << c.name;
    EXPECT_EQ(seen.stateNull, c.stateNull) << c.name;
    if (!c.planNull) {
      EXPECT_EQ(seen.planID.IsUnknown(), c.idUnknown) << c.name;
      if (!c.idUnknown) {
        EXPECT_EQ(seen.planID.AsString(), "w-1") << c.name;
      }
    }
    if (!c.stateNull) {
      EXPECT_EQ(seen.note, "n") << c.name;
    }
    // Its diagnostics reach Terraform; a destroy still plans the absence of the object.
    ASSERT_EQ(r.diags.size(), 1u) << c.name;
    EXPECT_EQ(r.diags[0].summary, "Look") << c.name;
    EXPECT_EQ(r.planned.IsNull(), c.planNull) << c.name;
  }
}

TEST_F(ModifyPlan, ChangesAndErrorsReachTerraform) {
  const Value config = obj({{"name", Value::String("a")}});
  answer = Answer::setNote;
  PlanResult r = srv.PlanResourceChange(ctx, "test_watched", Value(), config, config);
  ASSERT_FALSE(r.diags.HasError());
  EXPECT_EQ(at(r.planned, "note").AsString(), "set");
  EXPECT_TRUE(at(r.planned, "id").IsUnknown());

  answer = Answer::fail;
  r = srv.PlanResourceChange(ctx, "test_watched", Value(), config, config);
  EXPECT_TRUE(r.diags.HasError());

  // A destroy cannot be turned into something else.
  answer = Answer::planOnDestroy;
  const Value prior = obj({{"id", Value::String("w-1")}, {"name", Value::String("a")}});
  r = srv.PlanResourceChange(ctx, "test_watched", prior, Value(), Value());
  EXPECT_TRUE(r.diags.HasError());
  EXPECT_TRUE(r.planned.IsNull());
}

// Terraform plans the create half of a replacement with a null prior state and, as its private
// state, what the plan of the replaced object answered: the one way a resource tells a replacement
// from a create. The planned private state goes to the apply.
TEST_F(ModifyPlan, SeesThePrivateStateAndPlansItsOwn) {
  const Value config = obj({{"name", Value::String("a")}});
  const Value prior = obj({{"id", Value::String("w-1")}, {"name", Value::String("a")}});
  PlanResult r = srv.PlanResourceChange(ctx, "test_watched", prior, prior, config, R"({"mark":"bought"})");
  EXPECT_EQ(seen.mark, "\"bought\"");
  EXPECT_EQ(r.plannedPrivate, R"({"mark":"bought"})");
  r = srv.PlanResourceChange(ctx, "test_watched", Value(), config, config, r.plannedPrivate);
  EXPECT_EQ(seen.mark, "\"bought\"");
  // Bytes the resource leaves alone go back as they came, whatever they are.
  r = srv.PlanResourceChange(ctx, "test_watched", prior, Value(), Value(), "not json");
  EXPECT_EQ(r.plannedPrivate, "not json");

  answer = Answer::setMark;
  r = srv.PlanResourceChange(ctx, "test_watched", Value(), config, config, "");
  EXPECT_EQ(seen.mark, "");
  EXPECT_EQ(r.plannedPrivate, R"({"mark":"planned"})");
}

}  // namespace
}  // namespace framework
