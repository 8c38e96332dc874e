// The page side of the shell's IPC: window.__KORVANE__ (invoke, event.listen, Channel);
// docs/page-api.md describes it. The program's web-process module evaluates this script in the page
// world of each new document of the top frame only, before any script of the page, and calls its value
// with `send(text, done, buffers, into)`, which carries one call to the native side and calls `done` with
// the answer. `send` lives only in this closure: no page script can reach it.
//
// Bytes travel beside the JSON text: every typed array or ArrayBuffer inside the arguments is written
// into the text as {"__BYTES__": <index>, "token": <the call's token>} and its bytes go in `buffers`,
// in that order; the native side reads the marker as the array of numbers those bytes make. The token
// is drawn for each call and never reaches page code, so an object of the page's own data can never
// stand for bytes. A byte answer comes back as a Uint8Array when the call asks for one
// (options.bytes, or options.into: a Uint8Array to fill).
(function installPageApi(send) {
    "use strict";
    if (window.__KORVANE__) return;

    const CHANNEL_MARKER = "__CHANNEL__";
    const BYTES_MARKER = "__BYTES__";
    // The most typed arrays and ArrayBuffers one call may carry beside its text: each is an entry that
    // the UI process takes in turn on its main thread, however few bytes it holds. The web-process
    // module and the UI process refuse more too, with the same words (page_bytes_channel.h).
    const MAX_BUFFERS = 4096;
    const TOO_MANY_BUFFERS = "IPC message has too many byte buffers (at most 4096)";
    // Thrown from inside JSON.stringify to end it at the first buffer too many.
    const tooManyBuffers = {};

    // Captured now, before any page script can replace them.
    const stringify = JSON.stringify;
    const parse = JSON.parse;
    const isView = ArrayBuffer.isView;
    const Uint8ArrayCtor = Uint8Array;
    // Throws for anything but an ArrayBuffer, whatever its prototype claims.
    const bufferByteLength = Object.getOwnPropertyDescriptor(ArrayBuffer.prototype, "byteLength").get;
    const objectToString = Object.prototype.toString;
    const viewBuffer = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(Uint8Array.prototype), "buffer").get;
    const dataViewBuffer = Object.getOwnPropertyDescriptor(DataView.prototype, "buffer").get;
    const getRandomValues = crypto.getRandomValues.bind(crypto);
    const Uint32ArrayCtor = Uint32Array;
    const createObject = Object.create;
    const stringSlice = String.prototype.slice;
    // The event table is read with the original Map methods, so a page script that replaces them
    // cannot read events it was not allowed to listen to.
    const apply = Reflect.apply;
    const mapGet = Map.prototype.get;
    const mapSet = Map.prototype.set;
    const mapHas = Map.prototype.has;
    const mapDelete = Map.prototype.delete;
    const mapValues = Map.prototype.values;
    const arrayFrom = Array.from;
    const isArray = Array.isArray;
    const defineProperty = Object.defineProperty;
    const hasOwn = Object.prototype.hasOwnProperty;

    const listeners = new Map();
    const channels = new Map();
    let nextListenerId = 1;

    function randomId() {
        // 53 random bits, so that a channel of an earlier page can never match one of this page.
        const words = getRandomValues(new Uint32ArrayCtor(2));
        return (words[0] & 0x1fffff) * 0x100000000 + words[1];
    }

    // 128 random bits as text, made without a method that page code could replace.
    function randomToken() {
        const words = getRandomValues(new Uint32ArrayCtor(4));
        return "" + words[0] + "-" + words[1] + "-" + words[2] + "-" + words[3];
    }

    // The text's objects that this script makes have no prototype: JSON.stringify would otherwise
    // call a toJSON that the page put on Object.prototype with them, and the page would read the
    // call's token.
    function bareObject() {
        return createObject(null);
    }

    function bytesMarker(index, token) {
        const marker = bareObject();
        marker[BYTES_MARKER] = index;
        marker.token = token;
        return marker;
    }

    // The bytes of a typed array, a DataView or an ArrayBuffer as a Uint8Array over the same memory;
    // undefined for anything else.
    function bytesOf(value) {
        if (typeof value !== "object" || value === null) return undefined;
        if (isView(value)) {
            let buffer;
            try {
                buffer = apply(viewBuffer, value, []);
            } catch (notTyped) {
                buffer = apply(dataViewBuffer, value, []);
            }
            return new Uint8ArrayCtor(buffer, value.byteOffset, value.byteLength);
        }
        // Every object of the arguments comes here: only one that calls itself an ArrayBuffer is put to
        // the brand check, whose refusal is an exception (costly, and most objects are not buffers).
        if (apply(objectToString, value, []) !== "[object ArrayBuffer]") return undefined;
        try {
            apply(bufferByteLength, value, []);
        } catch (notBuffer) {
            return undefined;
        }
        return new Uint8ArrayCtor(value);
    }

    // A byte payload given as the whole arguments: bytes, or an array of integers 0..255 (null when it
    // holds anything else).
    function toBytes(args) {
        const bytes = bytesOf(args);
        if (bytes !== undefined) return bytes;
        if (Array.isArray(args)) {
            const copy = new Uint8ArrayCtor(args.length);
            for (let i = 0; i < args.length; i++) {
                const v = args[i];
                if (!Number.isInteger(v) || v < 0 || v > 255) return null;
                copy[i] = v;
            }
            return copy;
        }
        return undefined;
    }

    // One answer text: an outcome character ("1" resolves, "0" rejects, "2" resolves with `bytes`,
    // "3" resolves with a record whose byte-array fields are the arrays of `bytes`) and a JSON text.
    function settle(resolve, reject, answer, bytes) {
        if (answer === "2") {
            if (bytes instanceof Uint8ArrayCtor) resolve(bytes);
            else reject("the answer's bytes could not be read");
            return;
        }
        let value;
        try {
            value = parse(answer.slice(1));
        } catch (error) {
            reject(String(error));
            return;
        }
        if (answer.charAt(0) === "3") {
            const record = placeBytes(value, bytes);
            if (record === undefined) reject("the answer's bytes could not be read");
            else resolve(record);
            return;
        }
        if (answer.charAt(0) === "1") resolve(value);
        else reject(value);
    }

    // {paths, value} of a "3" answer: the i-th array of `bytes` goes where the i-th path of keys leads
    // in `value`. Defined rather than assigned, so a key such as "__proto__" stays a plain member.
    // Undefined when they do not match.
    function placeBytes(answer, bytes) {
        if (!isArray(bytes) || typeof answer !== "object" || answer === null) return undefined;
        const paths = answer.paths;
        const value = answer.value;
        if (!isArray(paths) || paths.length !== bytes.length) return undefined;
        for (let i = 0; i < paths.length; i++) {
            const path = paths[i];
            if (!isArray(path) || path.length === 0) return undefined;
            let target = value;
            for (let k = 0; k + 1 < path.length; k++) {
                if (typeof target !== "object" || target === null || !apply(hasOwn, target, [path[k]])) return undefined;
                target = target[path[k]];
            }
            if (typeof target !== "object" || target === null || isArray(target)) return undefined;
            defineProperty(target, path[path.length - 1], {
                value: bytes[i], writable: true, enumerable: true, configurable: true,
            });
        }
        return value;
    }

    function invoke(command, args = {}, options = {}) {
        return new Promise((resolve, reject) => {
            if (typeof command !== "string") {
                reject("command must be a string");
                return;
            }
            const message = bareObject();
            message.cmd = command;
            message.kind = "json";
            message.payload = null;
            const buffers = [];
            // Drawn when the first bytes are met: most calls carry none.
            let token;
            const callToken = () => (token === undefined ? (token = randomToken()) : token);
            const bytes = toBytes(args);
            if (bytes === null) {
                reject("a byte payload holds a value that is not an integer from 0 to 255");
                return;
            }
            if (bytes !== undefined) {
                message.kind = "bytes";
                buffers.push(bytes);
                message.payload = bytesMarker(0, callToken());
            } else {
                message.payload = args === undefined ? {} : args;
            }
            let into = undefined;
            if (options && (options.bytes || options.into !== undefined)) {
                message.answer = "bytes";
                if (options.into !== undefined) {
                    if (!(isView(options.into) && options.into.BYTES_PER_ELEMENT === 1)) {
                        reject("options.into must be a Uint8Array");
                        return;
                    }
                    into = options.into;
                }
            }
            if (options && options.headers) {
                const headers = {};
                const source =
                    options.headers instanceof Headers ? Object.fromEntries(options.headers) : options.headers;
                for (const key of Object.keys(source)) headers[key] = String(source[key]);
                message.headers = headers;
            }
            // Typed arrays and ArrayBuffers inside the arguments go beside the text.
            const replacer = (key, value) => {
                if (bytes !== undefined) return value;
                const found = bytesOf(value);
                if (found === undefined) return value;
                if (buffers.length === MAX_BUFFERS) throw tooManyBuffers;
                buffers.push(found);
                return bytesMarker(buffers.length - 1, callToken());
            };
            let text;
            try {
                text = stringify(message, replacer);
            } catch (error) {
                reject(error === tooManyBuffers ? TOO_MANY_BUFFERS : String(error));
                return;
            }
            // The token goes last, added to the text so that no page code ever sees it.
            if (buffers.length > 0) text = apply(stringSlice, text, [0, -1]) + ',"token":"' + token + '"}';
            send(text, (answer, answerBytes) => settle(resolve, reject, answer, answerBytes), buffers, into);
        });
    }

    class Channel {
        #onmessage = () => {};
        constructor(onmessage) {
            this.id = randomId();
            if (typeof onmessage === "function") this.#onmessage = onmessage;
            channels.set(this.id, this);
        }
        get onmessage() {
            return this.#onmessage;
        }
        set onmessage(handler) {
            this.#onmessage = handler;
        }
        toJSON() {
            return { [CHANNEL_MARKER]: this.id };
        }
    }

    // Listening goes through the native side, which checks that this window and page may listen;
    // only a granted listener is registered here.
    function listen(event, handler) {
        if (typeof event !== "string" || typeof handler !== "function") {
            return Promise.reject("listen needs an event name and a function");
        }
        const id = nextListenerId++;
        return invoke("plugin:event|listen", { event, target: { kind: "Any" }, handler: id }).then((eventId) => {
            if (!apply(mapHas, listeners, [event])) apply(mapSet, listeners, [event, new Map()]);
            apply(mapSet, apply(mapGet, listeners, [event]), [id, { handler, eventId }]);
            return () => {
                const set = apply(mapGet, listeners, [event]);
                if (set) apply(mapDelete, set, [id]);
                invoke("plugin:event|unlisten", { event, eventId }).catch(() => {});
            };
        });
    }

    function emit(event, payload) {
        return invoke("plugin:event|emit", { event, payload });
    }

    function emitTo(target, event, payload) {
        return invoke("plugin:event|emit_to", { target, event, payload });
    }

    function deliver(handler, value) {
        try {
            handler(value);
        } catch (error) {
            setTimeout(() => {
                throw error;
            });
        }
    }

    // Called by the native side (in this world) with one JSON text: an event or a channel message.
    // An event that a page emitted comes with its name, `event`, and its text as a function that gives
    // it: a page that does not listen to the event has nothing made of its message, which may be a
    // megabyte.
    function dispatch(text, event) {
        if (typeof event === "string" && !apply(mapGet, listeners, [event])) return;
        const message = parse(typeof text === "function" ? text() : text);
        if (message.kind === "event") {
            const set = apply(mapGet, listeners, [message.event]);
            if (!set) return;
            const entries = apply(arrayFrom, Array, [apply(mapValues, set, [])]);
            for (let i = 0; i < entries.length; i++) {
                const entry = entries[i];
                const value = { event: message.event, payload: message.payload };
                // Set for events that a page emitted: the sending window's label and page origin.
                if (message.source) value.source = message.source;
                deliver(entry.handler, value);
            }
        } else if (message.kind === "channel") {
            const channel = channels.get(message.id);
            if (channel) deliver(channel.onmessage, message.message);
        }
    }

    const api = Object.freeze({
        invoke,
        Channel,
        event: Object.freeze({ listen, emit, emitTo }),
    });
    Object.defineProperty(window, "__KORVANE__", { value: api, enumerable: false });
    Object.defineProperty(window, "__KORVANE_DISPATCH__", { value: dispatch, enumerable: false });
})
