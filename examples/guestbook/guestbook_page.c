/*
 * The guest book's page plug-in: the app's whole page, a form to sign the
 * book and the list of entries. The page's script asks the request plug-in
 * (guestbook.dll) for the entries with JSON requests and shows them as text.
 */

#include <orvel/plugin.h>

/*
 * The page in pieces of ASCII text, each short enough for any C compiler's
 * string literal limit; GetHtml joins them into UTF-16.
 */
static const char *const kPageParts[] = {
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<title>Guest book</title>\n"
    "<style>\n"
    "  body { margin: 0; background: #f3f0e8; color: #222; font: 16px/1.5 system-ui, sans-serif; }\n"
    "  main { max-width: 40rem; margin: 2.5rem auto; padding: 0 1rem; }\n"
    "  h1 { margin: 0; font-weight: 600; color: #2f6f5e; }\n"
    "  .lead { margin: .25rem 0 1.5rem; color: #666; }\n"
    "  .card { background: #fff; border-radius: 8px; box-shadow: 0 1px 3px rgba(0, 0, 0, .12); }\n"
    "  form { display: grid; gap: .4rem; padding: 1rem 1.25rem 1.25rem; }\n"
    "  label { font-size: .9rem; color: #444; }\n"
    "  input, textarea { box-sizing: border-box; width: 100%; padding: .5rem .6rem; font: inherit;\n"
    "                    border: 1px solid #ccc; border-radius: 4px; }\n"
    "  input:focus, textarea:focus { outline: 2px solid #2f6f5e55; border-color: #2f6f5e; }\n"
    "  textarea { min-height: 6rem; resize: vertical; }\n"
    "  button { justify-self: start; margin-top: .4rem; padding: .5rem 1.25rem; font: inherit;\n"
    "           color: #fff; background: #2f6f5e; border: 0; border-radius: 4px; cursor: pointer; }\n"
    "  button:disabled { opacity: .6; cursor: default; }\n"
    "  #notice { min-height: 1.5rem; margin: .75rem 0; color: #a33; }\n"
    "  ol { margin: 0; padding: 0; list-style: none; }\n"
    "  li { margin: 0 0 .75rem; padding: .75rem 1.25rem; }\n"
    "  .who { font-weight: 600; }\n"
    "  .when { margin-left: .5rem; font-size: .85rem; color: #888; }\n"
    "  .text { margin: .3rem 0 0; white-space: pre-wrap; overflow-wrap: anywhere; }\n"
    "  .empty { color: #888; font-style: italic; }\n"
    "</style>\n"
    "</head>\n",
    "<body>\n"
    "<main>\n"
    "  <h1>Guest book</h1>\n"
    "  <p class=\"lead\">Leave a few words for the next visitor.</p>\n"
    "  <form id=\"entry\" class=\"card\">\n"
    "    <label for=\"name\">Name</label>\n"
    "    <input id=\"name\" maxlength=\"80\" autocomplete=\"name\" required>\n"
    "    <label for=\"message\">Message</label>\n"
    "    <textarea id=\"message\" maxlength=\"1000\" required></textarea>\n"
    "    <button type=\"submit\">Sign the guest book</button>\n"
    "  </form>\n"
    "  <p id=\"notice\" role=\"status\"></p>\n"
    "  <ol id=\"entries\" aria-label=\"Entries, newest first\"></ol>\n"
    "</main>\n",
    "<script type=\"module\">\n"
    "  // The app is named after this page file (<app>.html), so that the app goes\n"
    "  // on working when its files are renamed together.\n"
    "  const app = decodeURIComponent(location.pathname.split('/').pop().replace(/[.]html?$/i, ''))\n"
    "    || 'guestbook';\n"
    "  const form = document.getElementById('entry');\n"
    "  const nameField = document.getElementById('name');\n"
    "  const messageField = document.getElementById('message');\n"
    "  const notice = document.getElementById('notice');\n"
    "  const list = document.getElementById('entries');\n"
    "\n"
    "  // One JSON request: a GET whose path is the JSON object. The server decodes\n"
    "  // the path twice, so the object is encoded twice and arrives as written\n"
    "  // (a \"%\" in a message stays a \"%\").\n"
    "  async function call(request) {\n"
    "    const body = JSON.stringify({ search: '?' + app, m: 1, ...request });\n"
    "    const response = await fetch('/' + encodeURIComponent(encodeURIComponent(body)),\n"
    "                                 { cache: 'no-store' });\n"
    "    if (!response.ok) throw new Error('The server answered ' + response.status + '.');\n"
    "    const text = await response.text();\n"
    "    if (!text) throw new Error('The guest book is not available.');\n"
    "    const reply = JSON.parse(text);\n"
    "    if (!Array.isArray(reply)) throw new Error(reply.error || 'Unexpected reply.');\n"
    "    return reply;\n"
    "  }\n"
    "\n"
    "  // Entries are shown through textContent only, never as markup.\n"
    "  function show(entries) {\n"
    "    list.replaceChildren();\n"
    "    if (entries.length === 0) {\n"
    "      const item = document.createElement('li');\n"
    "      item.className = 'empty';\n"
    "      item.textContent = 'No entries yet. Be the first to sign!';\n"
    "      list.append(item);\n"
    "      return;\n"
    "    }\n"
    "    for (const entry of entries) {\n"
    "      const item = document.createElement('li');\n"
    "      item.className = 'card';\n"
    "      const who = document.createElement('span');\n"
    "      who.className = 'who';\n"
    "      who.textContent = entry.name;\n"
    "      const when = document.createElement('time');\n"
    "      when.className = 'when';\n"
    "      const posted = new Date(String(entry.posted).replace(' ', 'T') + 'Z');\n"
    "      when.textContent = isNaN(posted) ? entry.posted : posted.toLocaleString();\n"
    "      const text = document.createElement('p');\n"
    "      text.className = 'text';\n"
    "      text.textContent = entry.message;\n"
    "      item.append(who, when, text);\n"
    "      list.append(item);\n"
    "    }\n"
    "  }\n"
    "\n"
    "  async function run(request) {\n"
    "    notice.textContent = '';\n"
    "    try {\n"
    "      show(await call(request));\n"
    "      return true;\n"
    "    } catch (error) {\n"
    "      notice.textContent = error.message;\n"
    "      return false;\n"
    "    }\n"
    "  }\n"
    "\n"
    "  form.addEventListener('submit', async (event) => {\n"
    "    event.preventDefault();\n"
    "    const button = form.querySelector('button');\n"
    "    button.disabled = true;\n"
    "    const added = await run({ action: 'add', name: nameField.value, message: messageField.value });\n"
    "    button.disabled = false;\n"
    "    if (added) {\n"
    "      messageField.value = '';\n"
    "      messageField.focus();\n"
    "    }\n"
    "  });\n"
    "\n"
    "  run({ action: 'list' });\n"
    "</script>\n"
    "</body>\n"
    "</html>\n",
};

/* Room for the whole page and its final zero unit. */
#define PAGE_CAPACITY 8192

/*
 * The page text stays in this buffer after the call, as the contract asks;
 * the server copies it at once.
 */
static ov_char16 page[PAGE_CAPACITY];

/* Builds the page by widening the bytes of kPageParts one by one into the static buffer, in array
   order, and returns that buffer. The three arguments play no part, so each successful call gives
   the same text at the same address. NULL is the one failure result and means the joined pieces do
   not fit. Nothing is allocated, so there is nothing to release on either way out. */
OV_EXPORT const ov_char16 *GetHtml(const char *appFolder, const char *appName,
                                   const void *reserved) {
  /* Counts the units written so far over all pieces, and so is also the index of the next free
     unit. It is not reset between pieces, which is what makes each piece continue where the last
     one stopped. It never exceeds PAGE_CAPACITY - 1, so page[length] is a valid element even after
     the last character. */
  size_t length = 0;
  size_t part;
  (void)appFolder;
  (void)appName;
  (void)reserved;
  /* The bound is worked out from the array itself, so a piece added to kPageParts is picked up
     with no change here. This holds only while kPageParts is a true array in scope: on a pointer,
     sizeof would give the size of the pointer instead. */
  for (part = 0; part < sizeof kPageParts / sizeof kPageParts[0]; ++part) {
    const char *text;
    /* The zero that ends each piece stops the loop and is not copied. Nothing is put between
       pieces either, so a line break at a seam has to be part of the piece's own text. */
    for (text = kPageParts[part]; *text != '\0'; ++text) {
      /* The + 1 keeps one unit back for the final zero. With a capacity of 8192 the last character
         that fits goes to index 8190. At length 8191 the test is 8192 >= 8192, and the call gives
         up rather than return a page that is cut short. A page that outgrows this needs a larger
         PAGE_CAPACITY. */
      if (length + 1 >= PAGE_CAPACITY) return NULL;
      /* One byte becomes one UTF-16 unit, which is right only for ASCII: "A" (0x41) becomes
         0x0041. A UTF-8 "é" in a piece (bytes C3 A9) would come out as the two characters U+00C3
         and U+00A9, so write such characters as HTML entities or script escapes. The cast through
         unsigned char stops a platform with signed char from extending the sign, which would turn
         C3 into FFC3. */
      page[length++] = (ov_char16)(unsigned char)*text;
    }
  }
  /* No length is returned with the pointer, so this zero unit is what marks the end of the text.
     For pieces "ab" and "c", length is 3 here and the zero goes to page[3]. */
  page[length] = 0;
  /* The memory belongs to the plug-in and has static storage, so a caller must not free it. */
  return page;
}
