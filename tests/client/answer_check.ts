// Checks an answer against what the served API document declares for its operation and
// status: the body against the schema (ajv, references into the document's components), and
// the headers the document marks as required.
import Ajv2020, { ValidateFunction } from "ajv/dist/2020";
import addFormats from "ajv-formats";

interface Declared {
  $ref?: string;
  headers?: Record<string, { $ref?: string; required?: boolean }>;
  content?: Record<string, { schema?: unknown }>;
}

export interface Document {
  paths: Record<string, Record<string, { responses: Record<string, Declared> }>>;
  components: {
    responses?: Record<string, Declared>;
    headers?: Record<string, { required?: boolean }>;
  };
}

export class AnswerCheck {
  private readonly ajv: Ajv2020;
  private readonly validators = new Map<string, ValidateFunction>();

  constructor(private readonly doc: Document) {
    this.ajv = new Ajv2020({ strict: false, allErrors: true, validateSchema: false });
    addFormats(this.ajv);
    this.ajv.addSchema({ $id: "doc", components: doc.components });
  }

  // The answer the document declares for the status, its reference followed.
  private declared(path: string, method: string, status: number): Declared | undefined {
    const responses = this.doc.paths[path]?.[method]?.responses ?? {};
    let declared = responses[String(status)] ?? responses["default"];
    const ref = declared?.$ref;
    if (ref !== undefined) declared = this.doc.components.responses?.[ref.split("/").pop() ?? ""];
    return declared;
  }

  // What is wrong with the answer, or undefined when it is what the document declares.
  check(path: string, method: string, status: number, body: unknown, headers: Headers): string | undefined {
    const where = `${method.toUpperCase()} ${path} ${status}`;
    const declared = this.declared(path, method, status);
    if (declared === undefined) return `${where}: no such answer declared`;
    for (const [name, header] of Object.entries(declared.headers ?? {})) {
      const required =
        header.required ?? this.doc.components.headers?.[header.$ref?.split("/").pop() ?? ""]?.required;
      if (required === true && headers.get(name) === null) return `${where}: no ${name} header`;
    }
    let validate = this.validators.get(where);
    if (!validate) {
      const schema = declared.content?.["application/json"]?.schema;
      if (schema === undefined) return `${where}: no answer schema declared`;
      const text = JSON.stringify(schema).replaceAll('"#/components/', '"doc#/components/');
      validate = this.ajv.compile(JSON.parse(text) as object);
      this.validators.set(where, validate);
    }
    if (!validate(body)) return `${where}: not as declared: ${this.ajv.errorsText(validate.errors)}`;
    return undefined;
  }
}
