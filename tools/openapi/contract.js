// node contract.js <openapi.json> <exchanges.json>: checks recorded REST
// exchanges against the OpenAPI 3.0.3 document. Each exchange is
// {"operation": operationId, "status": n, "request": body or null,
//  "request_conforms": boolean, "response": body or null,
//  "content_type": text}. A request body meant to conform must fit the
// operation's request schema, the answer's status must be documented for
// the operation and its body must fit that answer's schema. Object schemas
// that name their properties are closed for the check (even those that
// allow other members), so a member the document does not list fails it.
// The document's own examples must fit their schemas too. Prints one line
// per problem; exits 1 on any.
const fs = require("fs");
const SwaggerParser = require("@apidevtools/swagger-parser");
const Ajv = require("ajv-draft-04");
const addFormats = require("ajv-formats");

const documentPath = process.argv[2];
const exchanges = JSON.parse(fs.readFileSync(process.argv[3], "utf8"));
const doc = JSON.parse(fs.readFileSync(documentPath, "utf8"));

// Closes every object schema that lists properties; a schema for the
// other members (a map's values) stays.
function closeObjects(node) {
  if (Array.isArray(node)) return node.forEach(closeObjects);
  if (!node || typeof node !== "object") return;
  if (node.properties && typeof node.properties === "object" && typeof node.additionalProperties !== "object") {
    node.additionalProperties = false;
  }
  for (const value of Object.values(node)) closeObjects(value);
}

const closed = JSON.parse(JSON.stringify(doc.components));
closeObjects(closed);
const ajv = new Ajv({ strict: false, allErrors: true });
addFormats(ajv);
ajv.addSchema({ components: closed }, "openapi");

const validators = new Map();
function validatorFor(schema) {
  const key = JSON.stringify(schema);
  if (!validators.has(key)) {
    // Inline schemas refer to the components by local pointers; the copy
    // points them at the added document.
    const rewritten = JSON.parse(key.replace(/"#\/components\//g, '"openapi#/components/'));
    closeObjects(rewritten);
    validators.set(key, ajv.compile(rewritten));
  }
  return validators.get(key);
}

function resolve(node) {
  while (node && node.$ref) {
    const parts = node.$ref.replace(/^#\//, "").split("/");
    node = parts.reduce((at, part) => at[part.replace(/~1/g, "/").replace(/~0/g, "~")], doc);
  }
  return node;
}

const operations = new Map();
for (const [path, item] of Object.entries(doc.paths)) {
  for (const [method, op] of Object.entries(item)) {
    if (op && op.operationId) operations.set(op.operationId, { method, path, op });
  }
}

const problems = [];
function check(where, schema, value) {
  const validate = validatorFor(schema);
  if (!validate(value)) {
    const reasons = validate.errors.map((e) => `${e.instancePath || "/"} ${e.message} ${JSON.stringify(e.params)}`);
    problems.push(`${where}: ${reasons.join("; ")}: ${JSON.stringify(value).slice(0, 400)}`);
  }
}

for (const [id, { op }] of operations) {
  const media = op.requestBody && resolve(op.requestBody).content["application/json"];
  if (media && "example" in media) check(`${id} request example`, media.schema, media.example);
  for (const [status, answer] of Object.entries(op.responses)) {
    const body = resolve(answer).content && resolve(answer).content["application/json"];
    if (body && "example" in body) check(`${id} ${status} example`, body.schema, body.example);
  }
}

for (const x of exchanges) {
  const where = `${x.operation} ${x.status}`;
  const found = operations.get(x.operation);
  if (!found) {
    problems.push(`${where}: no such operation`);
    continue;
  }
  const { op } = found;
  if (x.request !== null && x.request !== undefined && x.request_conforms !== false) {
    const media = op.requestBody && resolve(op.requestBody).content["application/json"];
    if (!media) problems.push(`${where}: the operation documents no request body`);
    else check(`${where} request`, media.schema, x.request);
  }
  const answer = resolve(op.responses[String(x.status)] || op.responses.default);
  if (!answer) {
    problems.push(`${where}: status not documented`);
    continue;
  }
  const media = answer.content && answer.content["application/json"];
  if (!media) {
    if (x.response !== null && x.response !== undefined) problems.push(`${where}: answer documented without a body`);
    continue;
  }
  if (!/^application\/json\b/.test(x.content_type || "")) {
    problems.push(`${where}: content type ${x.content_type}`);
    continue;
  }
  check(`${where} answer`, media.schema, x.response);
}

SwaggerParser.validate(documentPath)
  .catch((err) => problems.push(`document: ${err.message}`))
  .then(() => {
    for (const p of problems) console.log(p);
    console.log(`checked ${exchanges.length} exchanges, ${problems.length} problems`);
    process.exit(problems.length ? 1 : 0);
  });
