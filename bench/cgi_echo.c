/* A CGI program that answers with its query string, percent-decoded once:
   the way a conventional server runs fresh app code for every request, set
   beside the JSON request relay by bench/run-all. A query such as
   %7B%22m%22%3A1%7D gives the body {"m":1}.

   Outcomes: a "%" followed by two hexadecimal digits becomes that byte; any
   other byte, a lone "%" included, is copied as it is. A missing
   QUERY_STRING gives an empty body. Exit status 0, or 1 when memory runs
   out. */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The value of a hexadecimal digit, or -1 for any other character. */
static int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int main(void) {
  const char *query = getenv("QUERY_STRING");
  if (query == NULL) query = "";
  const size_t length = strlen(query);
  /* Decoding never lengthens the text, so the query's length is enough. */
  char *body = malloc(length + 1);
  if (body == NULL) return 1;
  size_t used = 0;
  for (size_t i = 0; i < length; ++i) {
    int high = -1;
    int low = -1;
    if (query[i] == '%' && i + 2 < length) {
      high = HexValue(query[i + 1]);
      low = high < 0 ? -1 : HexValue(query[i + 2]);
    }
    if (high >= 0 && low >= 0) {
      body[used++] = (char)(high * 16 + low);
      i += 2;
    } else {
      body[used++] = query[i];
    }
  }
  /* A CGI reply: header lines, an empty line, then the body. The length lets
     the server keep the client's connection open. */
  printf("Content-Type: application/json\r\nContent-Length: %zu\r\n\r\n", used);
  fwrite(body, 1, used, stdout);
  free(body);
  return 0;
}
