// Makes one HTTP request with Go's own default transport (proxies from the environment, roots
// from SSL_CERT_FILE / SSL_CERT_DIR or the system) and prints its outcome as one JSON line: the
// status with the length and SHA-256 of the body, or the error's text. The transport table
// compares this outcome with the plugin's transport for the same request and the same server.
//
// Usage: transport-oracle -method POST -url URL [-body TEXT] [-header 'Name: value']... [-timeout 5s]
package main

import (
	"bytes"
	"crypto/sha256"
	"encoding/hex"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"net/http"
	"os"
	"strings"
	"time"
)

// The body is read as far as the API client reads it: 32 MiB, the rest left unread.
const maxBody = 32 << 20

// A body up to this long is printed too.
const shortBody = 256

type headers []string

func (h *headers) String() string     { return strings.Join(*h, "\n") }
func (h *headers) Set(v string) error { *h = append(*h, v); return nil }

type outcome struct {
	Status int     `json:"status,omitempty"`
	Length int     `json:"length"`
	SHA256 string  `json:"sha256,omitempty"`
	Body   *string `json:"body,omitempty"` // a short body, as text
	Error  string  `json:"error,omitempty"`
}

func main() {
	method := flag.String("method", "GET", "request method")
	target := flag.String("url", "", "request URL")
	body := flag.String("body", "", "request body")
	hasBody := false
	timeout := flag.Duration("timeout", 10*time.Second, "whole-request limit")
	var hs headers
	flag.Var(&hs, "header", "a request header, 'Name: value' (repeatable)")
	flag.Parse()
	flag.Visit(func(f *flag.Flag) {
		if f.Name == "body" {
			hasBody = true
		}
	})

	var reader io.Reader
	if hasBody {
		reader = bytes.NewReader([]byte(*body))
	}
	req, err := http.NewRequest(*method, *target, reader)
	if err != nil {
		emit(outcome{Error: err.Error()})
		return
	}
	for _, h := range hs {
		name, value, _ := strings.Cut(h, ":")
		req.Header.Set(name, strings.TrimLeft(value, " "))
	}
	client := &http.Client{Transport: http.DefaultTransport, Timeout: *timeout}
	resp, err := client.Do(req)
	if err != nil {
		emit(outcome{Error: err.Error()})
		return
	}
	defer resp.Body.Close()
	data, err := io.ReadAll(io.LimitReader(resp.Body, maxBody))
	if err != nil {
		emit(outcome{Error: err.Error()})
		return
	}
	sum := sha256.Sum256(data)
	o := outcome{Status: resp.StatusCode, Length: len(data), SHA256: hex.EncodeToString(sum[:])}
	if len(data) <= shortBody {
		text := string(data)
		o.Body = &text
	}
	emit(o)
}

func emit(o outcome) {
	line, _ := json.Marshal(o)
	fmt.Fprintln(os.Stdout, string(line))
}
