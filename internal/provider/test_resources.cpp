// A resource and a data source compiled only into test builds. They hold nothing in the API:
// the resource keeps its object in the Terraform state alone, so that acceptance tests can prove
// the plugin layer's planning, import, upgrade and wiring rules under the real Terraform CLI.
#include <algorithm>

#include "provider/framework_names.h"
#include "provider/helpers.h"
#include "provider/resources.h"

namespace provider {
namespace {

// One model serves the plan and the state alike, so Create and Update can fill in the computed
// fields of a plan and store the same object as the new state.
struct testThingModel {
  types::String ID, Name, Plan, Zone, Color;
  types::Int64 Size, WaitMinutes, Serial;
  types::Map<types::Int64> Options;
};
// The quoted names match the attribute keys in Schema; a field added to the struct needs an entry
// in both places.
FRAMEWORK_MODEL(testThingModel, (ID, "id"), (Name, "name"), (Plan, "plan"), (Zone, "zone"), (Color, "color"),
                (Size, "size"), (WaitMinutes, "wait_minutes"), (Serial, "serial"), (Options, "options"))

class testThingResource : public clientResource, public ResourceWithImportState {
 public:
  testThingResource() : clientResource("_test_thing", {"vps:read"}) {}
  // The attributes cover different planning rules: id and color keep their prior value when the
  // plan has none, zone forces a replacement, wait_minutes falls back to 30. Serial has no
  // modifier, so its next value comes from Update.
  void Schema(const SchemaRequest&, SchemaResponse& resp) override {
    // clang-format off
    resp.Schema = framework::Schema{
        .MarkdownDescription = "Test only.",
        .Attributes = {
            {"id", StringAttribute{.Computed = true, .PlanModifiers = {keepPriorWhenUnknown()}}},
            {"name", StringAttribute{.Required = true}},
            {"plan", StringAttribute{.Optional = true,
                                     .PlanModifiers = {std::make_shared<lockedString>()},
                                     .Validators = {stringOneOf({"small", "large"})}}},
            {"size", Int64Attribute{.Optional = true, .PlanModifiers = {std::make_shared<lockedInt64>()}}},
            {"options", MapAttribute{.ElementType = framework::Int64Type(),
                                     .Optional = true,
                                     .PlanModifiers = {std::make_shared<lockedMap>()}}},
            {"zone", StringAttribute{.Optional = true, .PlanModifiers = {replaceOnChange()}}},
            {"color", StringAttribute{.Optional = true, .Computed = true, .PlanModifiers = {keepPriorWhenUnknown()}}},
            {"wait_minutes", Int64Attribute{.Optional = true, .Computed = true, .Default = staticDefault(30)}},
            {"serial", Int64Attribute{.Computed = true}},
        }};
    // clang-format on
  }
  void Create(const CreateRequest& req, CreateResponse& resp) override {
    testThingModel m;
    if (!req.Plan.Get(m, resp.Diagnostics)) return;
    // The id is built from the name once, here. Update does not rebuild it, so a thing created as
    // "web" and renamed to "db" keeps the id "thing-web".
    m.ID = types::String::Known("thing-" + m.Name.ValueString());
    // Color is optional and computed, so it is unknown here when the configuration leaves it out;
    // a known value must be stored in its place.
    if (m.Color.IsUnknown()) m.Color = types::String::Known("blue");
    m.Serial = types::Int64::Known(1);
    resp.State.Set(m, resp.Diagnostics);
  }
  // With no API to ask, the prior state is the only source. Fields already set pass through
  // unchanged; the null checks matter after an import, which sets the id alone.
  void Read(const ReadRequest& req, ReadResponse& resp) override {
    testThingModel m;
    if (!req.State.Get(m, resp.Diagnostics)) return;
    // Skips the six characters of "thing-", so "thing-web" gives "web". The prefix itself is not
    // compared. The min keeps substr from throwing on a shorter id, which gives an empty name.
    if (m.Name.IsNull())
      m.Name = types::String::Known(m.ID.ValueString().substr(std::min<size_t>(6, m.ID.ValueString().size())));
    // These three values repeat what Create and the schema default would give, so an imported
    // thing matches one created with the defaults. Plan, size, zone and options stay null.
    if (m.Color.IsNull()) m.Color = types::String::Known("blue");
    if (m.WaitMinutes.IsNull()) m.WaitMinutes = types::Int64::Known(30);
    if (m.Serial.IsNull()) m.Serial = types::Int64::Known(1);
    resp.State.Set(m, resp.Diagnostics);
  }
  // Needs both sides: the plan holds the new values, the prior state the serial to count from and
  // the color to fall back on. If either cannot be read, no new state is set.
  void Update(const UpdateRequest& req, UpdateResponse& resp) override {
    testThingModel plan, prior;
    if (!req.Plan.Get(plan, resp.Diagnostics) || !req.State.Get(prior, resp.Diagnostics)) return;
    // Create starts at 1, so the first update stores 2, which lets a test tell an update in place
    // from a replacement.
    plan.Serial = types::Int64::Known(prior.Serial.ValueInt64() + 1);
    if (plan.Color.IsUnknown()) plan.Color = prior.Color;
    resp.State.Set(plan, resp.Diagnostics);
  }
  // Empty because the object lives in the Terraform state alone, with nothing elsewhere to remove.
  void Delete(const DeleteRequest&, DeleteResponse&) override {}
  // Stores the given id unchecked; Read then derives the name from it and fills in the defaults.
  void ImportState(const ImportStateRequest& req, ImportStateResponse& resp) override {
    resp.State.SetAttribute("id", types::String::Known(req.ID), resp.Diagnostics);
  }
};

struct testEchoModel {
  types::String Value, Result;
};
FRAMEWORK_MODEL(testEchoModel, (Value, "value"), (Result, "result"))

class testEchoDS : public clientDataSource {
 public:
  testEchoDS() : clientDataSource("_test_echo", {"catalog:read"}) {}
  void Schema(const SchemaRequest&, SchemaResponse& resp) override {
    // clang-format off
    resp.Schema = framework::Schema{.MarkdownDescription = "Test only.",
                                    .Attributes = {
                                        {"value", StringAttribute{.Optional = true}},
                                        {"result", StringAttribute{.Computed = true}},
                                    }};
    // clang-format on
  }
  // Needs no client call: the result is computed from the configuration, so "hi" gives "echo:hi".
  void Read(const DataSourceReadRequest& req, DataSourceReadResponse& resp) override {
    testEchoModel m;
    if (!req.Config.Get(m, resp.Diagnostics)) return;
    m.Result = types::String::Known("echo:" + m.Value.ValueString());
    resp.State.Set(m, resp.Diagnostics);
  }
};

}  // namespace

// The classes sit in an unnamed namespace, so other files can reach them only through these two
// functions. Each call makes a new object that the caller owns.
std::unique_ptr<framework::Resource> NewTestResource() { return std::make_unique<testThingResource>(); }
std::unique_ptr<framework::DataSource> NewTestDataSource() { return std::make_unique<testEchoDS>(); }

}  // namespace provider
