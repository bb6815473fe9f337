// yamux_peer: a real yamux peer driven by the interop tests (and the mux benchmark).
//
// Modes:
//   -mode server   listen on 127.0.0.1:0, print "listening <addr>", serve one session (server role)
//   -mode client   dial -connect <addr>, run one session in the client role
//   -mode bench    run a client and a server session in-process over loopback and print MB/s
// With -tls the TCP connection is wrapped in TLS (server: a fresh self-signed certificate;
// client: no verification).
//
// Every stream accepted by the peer starts with a one-byte command:
//   'E'            echo everything until end of stream, then close
//   'S'            read until end of stream, answer "<sha256 hex> <bytes>\n", close
//   'G' n:u64 s:u32  send pattern(n, s), then close
//   'O' c:u32 n:u64  open c streams; on each send idx:u32 + pattern(n, idx), read the echo back,
//                  compare and close; then answer "ok <good>/<c>\n" on this stream and close
//   'B' ms:u32     accept one more stream, then stop accepting for ms milliseconds; answers "ok\n"
//   'X'            read until an error; then open a new stream and write "seen: <error>" on it
//   'Q'            try to open a stream; answer "open: <error or ok>\n"
//   'A'            send go-away; answer "ok\n"
//   'Z'            stop the whole process (a silent peer); answers "ok\n" first
//   'W'            hold the stream open until the peer closes it
package main

import (
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/sha256"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/binary"
	"encoding/hex"
	"flag"
	"fmt"
	"io"
	"io/ioutil"
	"log"
	"math/big"
	"net"
	"os"
	"sync"
	"sync/atomic"
	"syscall"
	"time"

	"github.com/hashicorp/yamux"
)

var (
	mode      = flag.String("mode", "server", "server, client or bench")
	connectTo = flag.String("connect", "", "address to dial in client mode")
	useTLS    = flag.Bool("tls", false, "wrap the connection in TLS")
	maxWindow = flag.Uint("window", 6*1024*1024, "maximum stream window")
	keepalive = flag.Duration("keepalive", 30*time.Second, "keep-alive interval")
	backlog   = flag.Int("backlog", 256, "accept backlog")
	streams   = flag.Int("streams", 1, "bench: concurrent streams")
	total     = flag.Int64("bytes", 1<<30, "bench: bytes moved per direction in total")
)

func pattern(n int64, seed uint32, w io.Writer) error {
	x := seed*2654435761 + 1
	buf := make([]byte, 64*1024)
	for n > 0 {
		m := int64(len(buf))
		if m > n {
			m = n
		}
		for i := int64(0); i < m; i++ {
			x ^= x << 13
			x ^= x >> 17
			x ^= x << 5
			buf[i] = byte(x)
		}
		if _, err := w.Write(buf[:m]); err != nil {
			return err
		}
		n -= m
	}
	return nil
}

func config() *yamux.Config {
	c := yamux.DefaultConfig()
	c.MaxStreamWindowSize = uint32(*maxWindow)
	c.KeepAliveInterval = *keepalive
	c.AcceptBacklog = *backlog
	c.LogOutput = ioutil.Discard
	return c
}

func selfSigned() tls.Certificate {
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		log.Fatal(err)
	}
	tmpl := &x509.Certificate{
		SerialNumber: big.NewInt(1),
		Subject:      pkix.Name{CommonName: "yamux-peer"},
		NotBefore:    time.Now().Add(-time.Hour),
		NotAfter:     time.Now().Add(24 * time.Hour),
	}
	der, err := x509.CreateCertificate(rand.Reader, tmpl, tmpl, &key.PublicKey, key)
	if err != nil {
		log.Fatal(err)
	}
	return tls.Certificate{Certificate: [][]byte{der}, PrivateKey: key}
}

var pauseMs int64

type peer struct {
	sess *yamux.Session
}

func (p *peer) acceptLoop() {
	for {
		st, err := p.sess.AcceptStream()
		if err != nil {
			return
		}
		go p.handle(st)
		if ms := atomic.SwapInt64(&pauseMs, 0); ms > 0 {
			time.Sleep(time.Duration(ms) * time.Millisecond)
		}
	}
}

func readN(r io.Reader, n int) []byte {
	b := make([]byte, n)
	if _, err := io.ReadFull(r, b); err != nil {
		return nil
	}
	return b
}

func (p *peer) handle(st *yamux.Stream) {
	defer st.Close()
	cmd := readN(st, 1)
	if cmd == nil {
		return
	}
	switch cmd[0] {
	case 'E':
		io.Copy(st, st)
	case 'S':
		h := sha256.New()
		n, _ := io.Copy(h, st)
		fmt.Fprintf(st, "%s %d\n", hex.EncodeToString(h.Sum(nil)), n)
	case 'G':
		b := readN(st, 12)
		if b == nil {
			return
		}
		pattern(int64(binary.BigEndian.Uint64(b)), binary.BigEndian.Uint32(b[8:]), st)
	case 'O':
		b := readN(st, 12)
		if b == nil {
			return
		}
		count := int(binary.BigEndian.Uint32(b))
		n := int64(binary.BigEndian.Uint64(b[4:]))
		var good int64
		var wg sync.WaitGroup
		for i := 0; i < count; i++ {
			wg.Add(1)
			go func(idx uint32) {
				defer wg.Done()
				s, err := p.sess.OpenStream()
				if err != nil {
					return
				}
				defer s.Close()
				sent := sha256.New()
				got := sha256.New()
				done := make(chan int64)
				go func() {
					// This library's Read ends early once the stream is closed locally, so
					// read the whole echo before closing.
					m, _ := io.CopyN(got, s, n+4)
					done <- m
				}()
				var hdr [4]byte
				binary.BigEndian.PutUint32(hdr[:], idx)
				w := io.MultiWriter(s, sent)
				w.Write(hdr[:])
				pattern(n, idx, w)
				m := <-done
				if m == n+4 && hex.EncodeToString(sent.Sum(nil)) == hex.EncodeToString(got.Sum(nil)) {
					atomic.AddInt64(&good, 1)
				}
			}(uint32(i))
		}
		wg.Wait()
		fmt.Fprintf(st, "ok %d/%d\n", good, count)
	case 'B':
		b := readN(st, 4)
		if b == nil {
			return
		}
		atomic.StoreInt64(&pauseMs, int64(binary.BigEndian.Uint32(b)))
		fmt.Fprintf(st, "ok\n")
	case 'X':
		buf := make([]byte, 4096)
		var err error
		for err == nil {
			_, err = st.Read(buf)
		}
		if s, e := p.sess.OpenStream(); e == nil {
			fmt.Fprintf(s, "seen: %v", err)
			s.Close()
		}
	case 'Q':
		s, err := p.sess.OpenStream()
		if err != nil {
			fmt.Fprintf(st, "open: %v\n", err)
		} else {
			fmt.Fprintf(st, "open: ok\n")
			s.Close()
		}
	case 'A':
		p.sess.GoAway()
		fmt.Fprintf(st, "ok\n")
	case 'Z':
		fmt.Fprintf(st, "ok\n")
		time.Sleep(100 * time.Millisecond)
		syscall.Kill(os.Getpid(), syscall.SIGSTOP)
	case 'W':
		io.Copy(ioutil.Discard, st)
	}
}

func serverConn(c net.Conn, cert *tls.Certificate) net.Conn {
	if cert != nil {
		return tls.Server(c, &tls.Config{Certificates: []tls.Certificate{*cert}})
	}
	return c
}

func clientConn(c net.Conn) net.Conn {
	if *useTLS {
		return tls.Client(c, &tls.Config{InsecureSkipVerify: true, ServerName: "localhost"})
	}
	return c
}

func main() {
	flag.Parse()
	switch *mode {
	case "server":
		ln, err := net.Listen("tcp", "127.0.0.1:0")
		if err != nil {
			log.Fatal(err)
		}
		fmt.Printf("listening %s\n", ln.Addr())
		os.Stdout.Sync()
		var cert *tls.Certificate
		if *useTLS {
			c := selfSigned()
			cert = &c
		}
		c, err := ln.Accept()
		if err != nil {
			log.Fatal(err)
		}
		sess, err := yamux.Server(serverConn(c, cert), config())
		if err != nil {
			log.Fatal(err)
		}
		(&peer{sess}).acceptLoop()
	case "client":
		c, err := net.Dial("tcp", *connectTo)
		if err != nil {
			log.Fatal(err)
		}
		sess, err := yamux.Client(clientConn(c), config())
		if err != nil {
			log.Fatal(err)
		}
		fmt.Printf("connected\n")
		os.Stdout.Sync()
		(&peer{sess}).acceptLoop()
	case "bench":
		runBench()
	default:
		log.Fatalf("unknown mode %q", *mode)
	}
}

// runBench moves -bytes through -streams concurrent streams of one session over loopback
// (TLS with -tls), first client to server, then server to client, and prints MB/s.
func runBench() {
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		log.Fatal(err)
	}
	cert := selfSigned()
	var certp *tls.Certificate
	if *useTLS {
		certp = &cert
	}
	srvCh := make(chan *yamux.Session, 1)
	go func() {
		c, err := ln.Accept()
		if err != nil {
			log.Fatal(err)
		}
		s, err := yamux.Server(serverConn(c, certp), config())
		if err != nil {
			log.Fatal(err)
		}
		srvCh <- s
	}()
	c, err := net.Dial("tcp", ln.Addr().String())
	if err != nil {
		log.Fatal(err)
	}
	cli, err := yamux.Client(clientConn(c), config())
	if err != nil {
		log.Fatal(err)
	}
	srv := <-srvCh
	for _, dir := range []string{"upload", "download"} {
		per := *total / int64(*streams)
		var wg sync.WaitGroup
		start := time.Now()
		for i := 0; i < *streams; i++ {
			a, err := cli.OpenStream()
			if err != nil {
				log.Fatal(err)
			}
			b, err := srv.AcceptStream()
			if err != nil {
				log.Fatal(err)
			}
			src, dst := a, b
			if dir == "download" {
				src, dst = b, a
			}
			wg.Add(2)
			go func() {
				defer wg.Done()
				buf := make([]byte, 64*1024)
				left := per
				for left > 0 {
					m := int64(len(buf))
					if m > left {
						m = left
					}
					if _, err := src.Write(buf[:m]); err != nil {
						log.Fatal(err)
					}
					left -= m
				}
				src.Close()
			}()
			go func() {
				defer wg.Done()
				n, _ := io.Copy(ioutil.Discard, dst)
				if n != per {
					log.Fatalf("short: %d of %d", n, per)
				}
				dst.Close()
			}()
		}
		wg.Wait()
		secs := time.Since(start).Seconds()
		fmt.Printf("%s streams=%d bytes=%d seconds=%.3f MB/s=%.1f\n", dir, *streams,
			per*int64(*streams), secs, float64(per*int64(*streams))/1e6/secs)
	}
	cli.Close()
	srv.Close()
}
