# Test oracles written in Go: small programs of ours that answer what Go's own implementations (the
# standard library, Terraform's value library cty) make of an input, so that tests can hold the C++
# against them. Built offline from Debian's packages (golang-go, golang-*-dev under
# /usr/share/gocode) in GOPATH mode, never linked into the plugin.
#
#   qb_go_oracle(NAME name DIR source-folder)
#
# builds <build>/oracles/<name> when its .go files change (target <name>, part of ALL) and sets
# <name>_PATH in the caller's scope. Every build folder shares one Go build cache
# (build/go-cache), so the second build of an oracle only links it.
include_guard(GLOBAL)

find_program(QB_GO go PATHS /usr/lib/go-1.19/bin /usr/lib/go/bin)
if(NOT QB_GO)
  message(FATAL_ERROR "The test oracles need Go (Debian's golang-go; scripts/install-deps.sh installs it)")
endif()

# Import paths of the Debian packages the oracles use. A module of major version 2 or more is
# imported with its /vN suffix, which Debian's source tree leaves out.
set(QB_GO_DEBIAN_SRC /usr/share/gocode/src)
set(QB_GO_IMPORTS
    "github.com/zclconf/go-cty=github.com/zclconf/go-cty"
    "github.com/vmihailenco/msgpack/v4=github.com/vmihailenco/msgpack"
    "github.com/vmihailenco/tagparser=github.com/vmihailenco/tagparser"
    "github.com/apparentlymart/go-textseg/v13=github.com/apparentlymart/go-textseg"
    "golang.org/x/text=golang.org/x/text")

set(QB_GO_PATH ${CMAKE_BINARY_DIR}/go-path)
foreach(mapping IN LISTS QB_GO_IMPORTS)
  string(REPLACE "=" ";" parts "${mapping}")
  list(GET parts 0 import)
  list(GET parts 1 debian)
  if(NOT EXISTS ${QB_GO_DEBIAN_SRC}/${debian})
    message(FATAL_ERROR "${QB_GO_DEBIAN_SRC}/${debian} is missing (scripts/install-deps.sh installs the Go packages)")
  endif()
  get_filename_component(parent ${QB_GO_PATH}/src/${import} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${QB_GO_DEBIAN_SRC}/${debian} ${QB_GO_PATH}/src/${import} SYMBOLIC)
endforeach()

set(QB_GO_CACHE ${PROJECT_SOURCE_DIR}/build/go-cache CACHE PATH "Go build cache shared by the build folders")

function(qb_go_oracle)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;DIR" "")
  file(GLOB sources CONFIGURE_DEPENDS ${arg_DIR}/*.go)
  set(out ${CMAKE_BINARY_DIR}/oracles/${arg_NAME})
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E env GO111MODULE=off GOPATH=${QB_GO_PATH} GOCACHE=${QB_GO_CACHE} GOFLAGS=
            GOPROXY=off GOTOOLCHAIN=local CGO_ENABLED=0 ${QB_GO} build -trimpath -o ${out} .
    WORKING_DIRECTORY ${arg_DIR}
    DEPENDS ${sources}
    COMMENT "Go test oracle ${arg_NAME}"
    VERBATIM)
  add_custom_target(${arg_NAME} ALL DEPENDS ${out})
  set(${arg_NAME}_PATH ${out} PARENT_SCOPE)
endfunction()
