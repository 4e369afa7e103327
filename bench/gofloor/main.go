// The Go floor: the smallest provider Go makes, for the benchmarks to hold the plugin against. It
// is built from Debian's go-plugin, grpc-go and goprotobuf on the messages of our own
// proto/tfplugin6.proto, and it serves plugin protocol 6 as every Go provider does: go-plugin's
// handshake, its AutoMTLS, health, broker and controller services. Its provider has an empty
// configuration and one resource, quillbay_dns_record (the four string attributes that
// bench/scale.py configures), and it does no work of its own: a plan is the proposed state, an
// apply the planned state, a refresh the current state, an upgrade the stored JSON.
//
// A benchmark tool only: never linked into the plugin, never shipped.
package main

import (
	"context"

	plugin "github.com/hashicorp/go-plugin"
	"google.golang.org/grpc"

	"quillbay.bench/tfplugin6"
)

const resourceType = "quillbay_dns_record"

type provider struct {
	tfplugin6.UnimplementedProviderServer
}

func capabilities() *tfplugin6.ServerCapabilities {
	return &tfplugin6.ServerCapabilities{PlanDestroy: true, GetProviderSchemaOptional: true}
}

func (provider) GetMetadata(context.Context, *tfplugin6.Metadata_Request) (*tfplugin6.Metadata_Response, error) {
	return &tfplugin6.Metadata_Response{
		ServerCapabilities: capabilities(),
		Resources:          []*tfplugin6.Metadata_ResourceMetadata{{TypeName: resourceType}},
	}, nil
}

func (provider) GetProviderSchema(context.Context, *tfplugin6.GetProviderSchema_Request) (*tfplugin6.GetProviderSchema_Response, error) {
	var attrs []*tfplugin6.Schema_Attribute
	for _, name := range []string{"domain", "name", "type", "value"} {
		attrs = append(attrs, &tfplugin6.Schema_Attribute{Name: name, Type: []byte(`"string"`), Required: true})
	}
	return &tfplugin6.GetProviderSchema_Response{
		Provider:           &tfplugin6.Schema{Block: &tfplugin6.Schema_Block{}},
		ResourceSchemas:    map[string]*tfplugin6.Schema{resourceType: {Block: &tfplugin6.Schema_Block{Attributes: attrs}}},
		ServerCapabilities: capabilities(),
	}, nil
}

func (provider) GetResourceIdentitySchemas(context.Context, *tfplugin6.GetResourceIdentitySchemas_Request) (*tfplugin6.GetResourceIdentitySchemas_Response, error) {
	return &tfplugin6.GetResourceIdentitySchemas_Response{}, nil
}

func (provider) GetFunctions(context.Context, *tfplugin6.GetFunctions_Request) (*tfplugin6.GetFunctions_Response, error) {
	return &tfplugin6.GetFunctions_Response{}, nil
}

func (provider) ValidateProviderConfig(context.Context, *tfplugin6.ValidateProviderConfig_Request) (*tfplugin6.ValidateProviderConfig_Response, error) {
	return &tfplugin6.ValidateProviderConfig_Response{}, nil
}

func (provider) ValidateResourceConfig(context.Context, *tfplugin6.ValidateResourceConfig_Request) (*tfplugin6.ValidateResourceConfig_Response, error) {
	return &tfplugin6.ValidateResourceConfig_Response{}, nil
}

func (provider) ConfigureProvider(context.Context, *tfplugin6.ConfigureProvider_Request) (*tfplugin6.ConfigureProvider_Response, error) {
	return &tfplugin6.ConfigureProvider_Response{}, nil
}

func (provider) UpgradeResourceState(_ context.Context, req *tfplugin6.UpgradeResourceState_Request) (*tfplugin6.UpgradeResourceState_Response, error) {
	return &tfplugin6.UpgradeResourceState_Response{UpgradedState: &tfplugin6.DynamicValue{Json: req.GetRawState().GetJson()}}, nil
}

func (provider) ReadResource(_ context.Context, req *tfplugin6.ReadResource_Request) (*tfplugin6.ReadResource_Response, error) {
	return &tfplugin6.ReadResource_Response{NewState: req.CurrentState, Private: req.Private}, nil
}

func (provider) PlanResourceChange(_ context.Context, req *tfplugin6.PlanResourceChange_Request) (*tfplugin6.PlanResourceChange_Response, error) {
	return &tfplugin6.PlanResourceChange_Response{PlannedState: req.ProposedNewState, PlannedPrivate: req.PriorPrivate}, nil
}

func (provider) ApplyResourceChange(_ context.Context, req *tfplugin6.ApplyResourceChange_Request) (*tfplugin6.ApplyResourceChange_Response, error) {
	return &tfplugin6.ApplyResourceChange_Response{NewState: req.PlannedState, Private: req.PlannedPrivate}, nil
}

func (provider) StopProvider(context.Context, *tfplugin6.StopProvider_Request) (*tfplugin6.StopProvider_Response, error) {
	return &tfplugin6.StopProvider_Response{}, nil
}

// providerPlugin is the go-plugin side: it registers the provider service on go-plugin's server.
type providerPlugin struct {
	plugin.Plugin
}

func (providerPlugin) GRPCServer(_ *plugin.GRPCBroker, s *grpc.Server) error {
	tfplugin6.RegisterProviderServer(s, &provider{})
	return nil
}

func (providerPlugin) GRPCClient(context.Context, *plugin.GRPCBroker, *grpc.ClientConn) (interface{}, error) {
	return nil, nil
}

func main() {
	plugin.Serve(&plugin.ServeConfig{
		HandshakeConfig: plugin.HandshakeConfig{
			MagicCookieKey:   "TF_PLUGIN_MAGIC_COOKIE",
			MagicCookieValue: "d602bf8f470bc67ca7faa0386276bbdd4330efaf76d1a219cb4d6991ca9872b2",
		},
		VersionedPlugins: map[int]plugin.PluginSet{6: {"provider": providerPlugin{}}},
		GRPCServer:       plugin.DefaultGRPCServer,
	})
}
