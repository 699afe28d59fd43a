// The month's zip through real satd and satemu processes: the route and satd --exporta against
// the archive, who may have it, and clients that stop reading it.
#include <gtest/gtest.h>

#include <fstream>
#include <netinet/in.h>
#include <sqlite3.h>
#include <unistd.h>

#include "ambiente.h"
#include "zip.h"

namespace {

// satd with the accountant's credential (contador) and a deadline of 1 s a block.
struct Loja : teste::Loja {
  bool Inicia() {
    usuario = "caixa";
    senha = "s3nha";
    return IniciaEmulador({"--pronto"}) &&
           IniciaServidor({{"http", "usuario = \"caixa\"\nsenha = \"s3nha\"\nprazo_ms = 1000"},
                           {"arquivo", "usuario = \"contador\"\nsenha = \"c0ntas\""}});
  }
  httplib::Result Get(const std::string &caminho, bool doContador = true) const {
    httplib::Client cliente = Cliente();
    cliente.set_basic_auth(doContador ? "contador" : usuario, doContador ? "c0ntas" : senha);
    return caminho == base + "/consultarsat"
               ? cliente.Post(caminho, "numero_caixa=1", "application/x-www-form-urlencoded")
               : cliente.Get(caminho);
  }
  // A fiscal call's reply fields, of `codigo`.
  std::vector<std::string> Fiscal(const std::string &funcao, httplib::Params campos,
                                  const char *codigo) {
    const httplib::Result r = Chama(funcao, std::move(campos));
    const auto f = teste::Campos(
        r && r->status == 200 ? nlohmann::json::parse(r->body)["retorno"].get<std::string>() : "");
    EXPECT_TRUE(f.size() > 9 && f[1] == codigo) << (r ? r->body : "no reply");
    return f.size() > 9 ? f : std::vector<std::string>(10);
  }
};

// The entries and the summary against the archive: the archive's end-to-end test.
TEST(Arquivo, TheRouteTheOfflineExportAndWhoMayHaveThem) {
  Loja loja;
  ASSERT_TRUE(loja.Inicia()) << loja.erro;
  const auto venda = loja.Fiscal("enviardadosvenda", {{"dados_venda", teste::Venda()}}, "06000");
  const std::vector<std::string> chaves = {venda[8]};
  const std::string mes = venda[7].substr(0, 4) + "-" + venda[7].substr(4, 2);
  const httplib::Result r = loja.Get(loja.base + "/arquivo/" + mes + ".zip");
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : httplib::to_string(r.error()));
  EXPECT_EQ(r->get_header_value("Content-Type") + " " + r->get_header_value("Transfer-Encoding") +
                " " + r->get_header_value("Content-Disposition"),
            "application/zip chunked attachment; filename=\"cfe-" + mes + ".zip\"");
  EXPECT_EQ(teste::EntradasDoZip(r->body).count(venda[8] + ".xml"), 1u);
  // satd --exporta writes the same entries.
  const std::string &pasta = loja.Pasta();
  const std::string exporta = std::string(SATD_BINARIO) + " --exporta " + mes + " " + pasta +
                              "/off.zip --config " + pasta + "/satd.toml";
  ASSERT_EQ(std::system(exporta.c_str()), 0);
  std::ifstream offline(pasta + "/off.zip", std::ios::binary);
  EXPECT_EQ(teste::EntradasDoZip(std::string(std::istreambuf_iterator<char>(offline), {})),
            teste::EntradasDoZip(r->body));
  // The accountant has the archive and nothing else; a checkout has no archive.
  const std::pair<std::string, bool> recusas[] = {{loja.base + "/status", true},
                                                  {"/metrics", true},
                                                  {"/", true},
                                                  {loja.base + "/consultarsat", true},
                                                  {loja.base + "/cfe/" + chaves[0], false},
                                                  {loja.base + "/arquivo/" + mes + ".zip", false}};
  for (const auto &[caminho, doContador] : recusas) {
    const httplib::Result x = loja.Get(caminho, doContador);
    EXPECT_TRUE(x && x->status == 403 && x->body.find("contador") != std::string::npos) << caminho;
  }
  EXPECT_FALSE(loja.EsperaLinha({" arquivo ", "http=200", "mes=" + mes + " documentos=1"}).empty());
}

// Clients that read the first bytes and then stop hold neither the sales nor the room: two
// exports at most, each dropped when a block waits beyond prazo_ms.
TEST(Arquivo, ReadersThatStopHoldNothing) {
  Loja loja;
  ASSERT_TRUE(loja.Inicia()) << loja.erro;
  // January 2020: 3000 documents of 8 KB that do not compress, far beyond the sockets' buffers.
  sqlite3 *banco = nullptr;
  ASSERT_EQ(sqlite3_open((loja.Pasta() + "/diario.sqlite3").c_str(), &banco), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(banco,
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n"
                         " WHERE i < 3000) INSERT INTO cfe SELECT printf('%044d', i), 'venda',"
                         " '11111111111111', 1, i, printf('2020-01-%02d 10:00:00', 1 + i % 28),"
                         " '1.00', randomblob(8192) FROM n",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(banco);
  const std::string rota = loja.base + "/arquivo/2020-01.zip";
  const std::string pedido =
      "GET " + rota + " HTTP/1.1\r\nAuthorization: Basic Y29udGFkb3I6YzBudGFz\r\n\r\n";
  int parados[2];
  for (int &fd : parados) {
    const int janela = 4096;
    sockaddr_in satd{
        AF_INET, htons(static_cast<uint16_t>(loja.porta)), {htonl(INADDR_LOOPBACK)}, {}};
    char bytes[16] = {};
    ASSERT_TRUE((fd = socket(AF_INET, SOCK_STREAM, 0)) >= 0 &&
                setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &janela, sizeof janela) == 0 &&
                connect(fd, reinterpret_cast<sockaddr *>(&satd), sizeof satd) == 0 &&
                send(fd, pedido.data(), pedido.size(), 0) == ssize_t(pedido.size()) &&
                recv(fd, bytes, 12, MSG_WAITALL) == 12 && std::string(bytes) == "HTTP/1.1 200");
  }
  const httplib::Result ocupado = loja.Get(rota);
  EXPECT_TRUE(ocupado && ocupado->status == 503);
  loja.Fiscal("enviardadosvenda", {{"dados_venda", teste::Venda()}}, "06000");
  EXPECT_TRUE(loja.EsperaLinhas("interrompida: o cliente não leu um bloco em 1000 ms", 2));
  const httplib::Result inteiro = loja.Get(rota);
  ASSERT_TRUE(inteiro && inteiro->status == 200);
  const auto entradas = teste::EntradasDoZip(inteiro->body);
  EXPECT_EQ(entradas.size(), 3001u);
  EXPECT_EQ(entradas.at("CFe" + std::string(40, '0') + "3000.xml").size(), 8192u);
  close(parados[0]);
  close(parados[1]);
}

} // namespace
