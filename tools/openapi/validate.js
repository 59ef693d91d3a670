// node validate.js <openapi.json>: exits 0 when the document is a valid
// OpenAPI document, else prints the problem and exits 1.
const SwaggerParser = require("@apidevtools/swagger-parser");

SwaggerParser.validate(process.argv[2])
  .then((api) => {
    console.log(`valid: ${api.info.title} ${api.info.version}`);
  })
  .catch((err) => {
    console.error(err.message);
    process.exit(1);
  });
